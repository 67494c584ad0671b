/*
 * Opens the lock file, creating it when missing, and waits in flock for the exclusive lock,
 * starting again when a signal interrupts the wait.
 */
#include "FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace drivesim {

FileLock::FileLock(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot open lock file " + path + ": " + strerror(errno));
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // close may change errno, so the reason is kept for the message.
            int error = errno;
            close(fd);
            throw std::runtime_error("cannot lock " + path + ": " + strerror(error));
        }
    }
}

FileLock::~FileLock() {
    if (fd >= 0)
        close(fd);  // closing releases the lock
}

}  // namespace drivesim
