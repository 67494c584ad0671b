#include "foundation/SocketReader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/PollWait.h"

SocketReader::SocketReader(int fd, int capacity) : fd(fd), buffer(static_cast<size_t>(capacity)) {}

// Runs only when pos equals count, so without a valid mark nothing unread is lost. With one, at
// most markLimit bytes remain after the move, and mark() made the buffer at least 1024 bytes
// larger than that, so the next read has room.
void SocketReader::makeRoom() {
    if (!markValid()) {
        count = pos = 0;
        markPos = -1;
    } else if (markPos > 0) {
        // Keep the bytes from the mark on; they move to the front.
        std::memmove(buffer.data(), buffer.data() + markPos, static_cast<size_t>(count - markPos));
        pos -= markPos;
        count -= markPos;
        markPos = 0;
    }
}

// On a descriptor that is no socket, recv fails with ENOTSOCK; that counts as nothing there yet,
// so the caller turns to poll.
bool SocketReader::readWithoutWaiting() {
    if (pos < count)
        return true;
    makeRoom();
    ssize_t n;
    do {
        n = ::recv(fd, buffer.data() + count, buffer.size() - static_cast<size_t>(count),
                   MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        count += static_cast<int>(n);
        return true;
    }
    // The end of input and errors other than "nothing yet" are left to the
    // blocking read, which reports them.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK);
}

int SocketReader::read() {
    if (pos < count)
        return static_cast<signed char>(buffer[pos++]);
    makeRoom();
    if (deadline) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                *deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut = true;
                return -1;
            }
            // Bytes already there need no wait (and no poll).
            if (readWithoutWaiting()) {
                if (pos < count)
                    return static_cast<signed char>(buffer[pos++]);
                break;
            }
            if (PollWait::wait(fd, POLLIN, left.count()) == PollWait::Result::TimedOut) {
                timedOut = true;
                return -1;
            }
            break;
        }
    }
    ssize_t n;
    do {
        n = ::read(fd, buffer.data() + count, buffer.size() - static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return -1;
    count += static_cast<int>(n);
    return static_cast<signed char>(buffer[pos++]);
}

void SocketReader::mark(int limit) {
    if (limit < 0)
        limit = 0;
    // A limit of 4096 asks for 5120 bytes.
    size_t wanted = static_cast<size_t>(limit) + 1024;
    if (buffer.size() < wanted)
        buffer.resize(wanted);
    markPos = pos;
    markLimit = limit;
}

int SocketReader::reset() {
    if (markPos < 0)
        return 0;
    if (!markValid()) {
        markPos = -1;
        return 0;
    }
    // Marked at 10 and read up to 14, this gives 4.
    int steppedBack = pos - markPos;
    pos = markPos;
    return steppedBack;
}

bool SocketReader::waitReadable(int milliseconds) {
    // Bytes that have arrived are taken in at once, without a poll first.
    if (readWithoutWaiting())
        return true;
    // A failed wait counts as ready: the read that follows reports the fault.
    return PollWait::wait(fd, POLLIN, milliseconds) != PollWait::Result::TimedOut;
}

void SocketReader::setDeadline(std::optional<std::chrono::steady_clock::time_point> newDeadline) {
    deadline = newDeadline;
    timedOut = false;
}

std::string SocketReader::takeBuffered() {
    std::string rest(buffer.data() + pos, static_cast<size_t>(count - pos));
    count = pos = 0;
    markPos = -1;
    return rest;
}
