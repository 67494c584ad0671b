/*
 * Sends text and raw bytes straight to file descriptors 1 and 2 through one loop that keeps
 * calling write until the buffer is used up.
 */
#include "Console.h"

#include <unistd.h>

#include <cerrno>

namespace drivesim {

namespace {

bool writeAll(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        // A short write is no error: of 100 bytes, 60 taken leave 40 for the next round.
        ssize_t written = write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

void Console::out(const std::string& text) {
    writeAll(1, text.data(), text.size());
}

void Console::err(const std::string& text) {
    writeAll(2, text.data(), text.size());
}

bool Console::data(const char* bytes, size_t count) {
    return writeAll(1, bytes, count);
}

}  // namespace drivesim
