#include "foundation/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PollWait.h"

PrintWriter::PrintWriter(int original, std::chrono::milliseconds timeout) : timeout(timeout) {
    fd.reset(::fcntl(original, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid())
        throw new Exception("PrintWriter::PrintWriter: dup %d %s", errno, std::strerror(errno));
}

namespace {

// Writes what fits without blocking, so the time-out also holds for a large
// answer; descriptors that are not sockets fall back to a plain write.
ssize_t writeSome(int fd, const char* data, size_t length) {
    ssize_t n = ::send(fd, data, length, MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK)
        n = ::write(fd, data, length);
    return n;
}

}  // namespace

void PrintWriter::write(const char* data, int offset, int length) {
    const char* next = data + offset;
    int remaining = length;
    // The first write is tried at once; only a peer that has taken nothing
    // more since is waited for.
    bool mustWait = false;
    while (remaining > 0) {
        bool waitWorked = true;
        if (mustWait) {
            const PollWait::Result waited = PollWait::wait(fd.get(), POLLOUT, timeout.count());
            if (waited == PollWait::Result::TimedOut)
                throw new Exception("timeout");
            waitWorked = waited == PollWait::Result::Ready;
            if (!waitWorked)
                Log::instance().debug("PrintWriter::write", "select: errno = %d <%s>", errno,
                                      std::strerror(errno));
        }
        ssize_t n;
        do {
            n = writeSome(fd.get(), next, static_cast<size_t>(remaining));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWorked) {
            mustWait = true;
            continue;
        }
        if (n < 0) {
            Log::instance().debug("PrintWriter::write", "write: errno = %d <%s>", errno,
                                  std::strerror(errno));
            return;
        }
        if (n == 0)
            return;
        next += n;
        remaining -= static_cast<int>(n);
    }
}

void PrintWriter::print(const String& text) {
    write(text.cstr(), 0, text.length());
}

void PrintWriter::print(String* text) {
    std::unique_ptr<String> owned(text);
    if (owned)
        print(*owned);
}

void PrintWriter::print(const StringBuffer& text) {
    // The buffer holds one cell per character; the wire gets one byte each.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(text.length));
    for (int i = 0; i < text.length; ++i)
        bytes.push_back(static_cast<char>(text.cells[i]));
    write(bytes.data(), 0, static_cast<int>(bytes.size()));
}

void PrintWriter::print(const char* text) {
    write(text, 0, static_cast<int>(std::strlen(text)));
}
