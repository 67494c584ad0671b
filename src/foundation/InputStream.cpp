#include "foundation/InputStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "foundation/Exception.h"
#include "foundation/PollWait.h"

InputStream::InputStream(int fd, int capacity)
    : fd(fd),
      buffer(std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity))),
      capacity(capacity) {}

void InputStream::compactWhenConsumed() {
    if (pos >= count)
        pos = count = 0;
}

int InputStream::allowedWait() const {
    using namespace std::chrono;
    long long wait = stallLimit.count() > 0 ? stallLimit.count() : -1;
    if (deadline) {
        const long long left = std::max<long long>(
            0, duration_cast<milliseconds>(*deadline - steady_clock::now()).count());
        wait = wait < 0 ? left : std::min(wait, left);
    }
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

bool InputStream::waitWithinBounds(int descriptor, short events) {
    if (stalled)
        return false;
    // A wait for input that waitReadable has just seen end needs no second look.
    if (std::exchange(readableSeen, false) && descriptor == fd && events == POLLIN)
        return true;
    const int wait = allowedWait();
    if (wait < 0)
        return true;
    // A failed wait counts as ready: the read that follows reports the fault.
    if (PollWait::wait(descriptor, events, wait) == PollWait::Result::TimedOut)
        stalled = true;
    return !stalled;
}

int InputStream::fill() {
    compactWhenConsumed();
    if (!waitWithinBounds(fd, POLLIN))
        return -1;
    ssize_t n;
    do {
        n = ::read(fd, buffer.get() + count, static_cast<size_t>(capacity - count));
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        count += static_cast<int>(n);
    return static_cast<int>(n);
}

std::optional<bool> InputStream::readWithReceiveTimeout(int milliseconds) {
    // A receive timeout of 0 means none at all: short waits poll. The
    // timeout stays on the socket, so only a stream whose every other read
    // waits within a stall limit (by poll) may set it; a non-blocking
    // descriptor would not wait at all.
    if (!takesReceiveTimeout || milliseconds <= 0 || stallLimit.count() <= 0)
        return std::nullopt;
    if (receiveTimeoutMs < 0) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_NONBLOCK)) {
            takesReceiveTimeout = false;
            return std::nullopt;
        }
    }
    if (milliseconds != receiveTimeoutMs) {
        timeval limit{};
        limit.tv_sec = milliseconds / 1000;
        limit.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            takesReceiveTimeout = false;
            return std::nullopt;
        }
        receiveTimeoutMs = milliseconds;
    }
    compactWhenConsumed();
    if (count >= capacity)
        return true;
    ssize_t n;
    do {
        n = ::read(fd, buffer.get() + count, static_cast<size_t>(capacity - count));
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        count += static_cast<int>(n);
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    // The end of input or a fault: ready, and the next read reports it.
    readableSeen = true;
    return true;
}

bool InputStream::waitReadable(int milliseconds) {
    // A stream that timed out reads as ended.
    if (available() > 0 || stalled)
        return true;
    if (fd < 0)
        return false;
    if (const std::optional<bool> read = readWithReceiveTimeout(milliseconds))
        return *read;
    const bool ready = PollWait::wait(fd, POLLIN, milliseconds) == PollWait::Result::Ready;
    readableSeen = ready;
    return ready;
}

int InputStream::read(char* target, int offset, int length) {
    if (length <= 0)
        return length;
    if (pos >= count && length >= capacity && fd >= 0) {
        // Bulk data (uploads) goes straight to the caller: one system call
        // per large piece, no copy through the buffer.
        if (!waitWithinBounds(fd, POLLIN))
            return -1;
        ssize_t n;
        do {
            n = ::read(fd, target + offset, static_cast<size_t>(length));
        } while (n < 0 && errno == EINTR);
        return static_cast<int>(n);
    }
    if (pos >= count) {
        int added = fill();
        if (added <= 0)
            return added;
    }
    int n = std::min(length, count - pos);
    std::memcpy(target + offset, buffer.get() + pos, static_cast<size_t>(n));
    pos += n;
    return n;
}

long long InputStream::skip(long long n) {
    long long skipped = 0;
    while (skipped < n) {
        if (pos >= count && fill() <= 0)
            break;
        long long step = std::min<long long>(n - skipped, count - pos);
        pos += static_cast<int>(step);
        skipped += step;
    }
    return skipped;
}

int InputStream::readByte() {
    if (pos >= count && fill() <= 0)
        return -1;
    return static_cast<signed char>(buffer[pos++]);
}

char* InputStream::readLine(char* target, int size) {
    int length = 0;
    // One place is kept for the NUL. What does not fit stays for the next call: with size 5,
    // "abcdef\n" gives "abcd" and then "ef".
    while (length < size - 1) {
        int c = readByte();
        if (c < 0) {
            if (length == 0)
                return nullptr;
            break;
        }
        if (c == '\n')
            break;
        target[length++] = static_cast<char>(c);
    }
    if (size > 0)
        target[length] = '\0';
    return target;
}

void InputStream::unread(const std::string& bytes) {
    const int size = static_cast<int>(bytes.size());
    if (size == 0)
        return;
    compactWhenConsumed();
    const int buffered = count - pos;
    // Checked before anything is moved, so the buffered bytes survive the exception. With a
    // capacity of 8, 3 buffered bytes and 6 new ones are refused.
    if (size + buffered > capacity)
        throw new Exception("read-ahead of %d bytes does not fit", size);
    // The unread bytes move first, to make room at the front; source and destination may overlap,
    // hence memmove.
    std::memmove(buffer.get() + size, buffer.get() + pos, static_cast<size_t>(buffered));
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    pos = 0;
    count = size + buffered;
}
