#include "foundation/SSLInputStream.h"

#include <openssl/err.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "foundation/Exception.h"
#include "foundation/PollWait.h"

SSLInputStream::SSLInputStream(SSL* ssl, std::mutex& sslLock, int fd, int capacity)
    : InputStream(-1, capacity), ssl(ssl), sslLock(sslLock), socketFd(fd) {}

namespace {

// A peer that closes the TCP connection without a close notification. Older
// OpenSSL reports it as a system-call error, OpenSSL 3 as a protocol error
// with its own reason code.
bool peerVanished(int error) {
    if (error == SSL_ERROR_SYSCALL)
        return true;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (error == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return true;
#endif
    return false;
}

bool wantsMore(int error) {
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

}  // namespace

SSLInputStream::Attempt SSLInputStream::readOnce() {
    Attempt attempt;
    std::lock_guard<std::mutex> guard(sslLock);
    // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier call
    // would distort the verdict on this read.
    ERR_clear_error();
    attempt.result = SSL_read(ssl, buffer.get() + count, capacity - count);
    if (attempt.result <= 0) {
        attempt.error = SSL_get_error(ssl, attempt.result);
        attempt.vanished = peerVanished(attempt.error);
    }
    ERR_clear_error();
    return attempt;
}

bool SSLInputStream::waitDescriptor(int error, int milliseconds) const {
    const short events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    // A failed wait counts as ready: the next read reports the fault.
    return PollWait::wait(socketFd, events, milliseconds) != PollWait::Result::TimedOut;
}

int SSLInputStream::ended(const Attempt& attempt) {
    // Kept so that a later fill reports the same end without calling SSL_read again.
    end = attempt;
    // A vanished peer can come with result 0, which becomes -1 here, so fill never returns 0.
    if (attempt.vanished)
        return attempt.result < 0 ? attempt.result : -1;
    if (attempt.result == 0)
        throw new Exception("SSL connection error %d", attempt.error);
    throw new Exception("SSL_read error %d", attempt.error);
}

int SSLInputStream::fill() {
    compactWhenConsumed();
    if (end)
        return ended(*end);
    if (stalled)
        return -1;
    for (;;) {
        const Attempt attempt = readOnce();
        if (attempt.result > 0) {
            count += attempt.result;
            return attempt.result;
        }
        if (!wantsMore(attempt.error))
            return ended(attempt);
        // Unlocked, and no longer than the stream's bounds allow.
        if (allowedWait() < 0)
            waitDescriptor(attempt.error, -1);
        else if (!waitWithinBounds(socketFd,
                                   attempt.error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN))
            return -1;
    }
}

int SSLInputStream::available() const {
    std::lock_guard<std::mutex> guard(sslLock);
    return InputStream::available() + SSL_pending(ssl);
}

bool SSLInputStream::waitReadable(int milliseconds) {
    if (InputStream::available() > 0 || end || stalled)
        return true;
    compactWhenConsumed();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const Attempt attempt = readOnce();
        if (attempt.result > 0) {
            count += attempt.result;
            return true;
        }
        if (!wantsMore(attempt.error)) {
            // The stream has ended; the reader learns how from fill.
            end = attempt;
            return true;
        }
        int left = -1;
        if (milliseconds >= 0) {
            left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count());
            if (left <= 0)
                return false;
        }
        if (!waitDescriptor(attempt.error, left))
            return false;
    }
}
