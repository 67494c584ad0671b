/*
 * Owns one descriptor, with -1 standing for none. Moves go through release() and then reset(), so
 * two objects never hold the same number.
 */
#include "foundation/UniqueFd.h"

#include <unistd.h>

#include <cerrno>

UniqueFd::~UniqueFd() {
    reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int old = fd;
    fd = -1;
    return old;
}

void UniqueFd::reset(int newFd) {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd >= 0)
        ::close(fd);
    fd = newFd;
}

bool UniqueFd::close() {
    // Ownership ends before the system call, so the destructor cannot close the number again even
    // when this close fails. An empty object reports success.
    int closing = release();
    return closing < 0 || ::close(closing) == 0;
}

bool UniqueFd::writeAll(const std::string& text) const {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
