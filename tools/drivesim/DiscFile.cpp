/*
 * Wraps one file descriptor for positioned reads and writes. It is opened by the constructor and
 * closed by the destructor. Block calls turn block numbers into byte offsets and then use the byte
 * calls, which loop until the whole count is handled.
 */
#include "DiscFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace drivesim {

DiscFile::DiscFile(const std::string& filePath, bool writable) : path(filePath) {
    fd = open(path.c_str(), writable ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC),
              0644);
    if (fd < 0)
        throw std::runtime_error(strerror(errno));
}

DiscFile::~DiscFile() {
    if (fd >= 0)
        close(fd);
}

void DiscFile::read(int64_t offset, char* bytes, size_t count) const {
    memset(bytes, 0, count);
    size_t done = 0;
    while (done < count) {
        ssize_t got = pread(fd, bytes + done, count - done, offset + static_cast<int64_t>(done));
        // An interrupted call moved nothing, so it is retried at the same offset. End of file or
        // another error ends the loop, and the rest keeps the zeros set above.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
}

std::string DiscFile::readBlocks(int64_t block, int64_t count) const {
    std::string bytes(static_cast<size_t>(count * kBlock), '\0');
    read(block * kBlock, bytes.data(), bytes.size());
    return bytes;
}

void DiscFile::write(int64_t offset, const char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t put = pwrite(fd, bytes + done, count - done, offset + static_cast<int64_t>(done));
        if (put < 0 && errno == EINTR)
            continue;
        // Unlike read(), a failure here throws, and bytes from earlier passes stay written.
        if (put <= 0)
            throw std::runtime_error(path + ": " + strerror(errno));
        done += static_cast<size_t>(put);
    }
}

void DiscFile::truncate(int64_t size) {
    if (ftruncate(fd, size) != 0)
        throw std::runtime_error(path + ": " + strerror(errno));
}

int64_t DiscFile::size() const {
    struct stat st;
    // A failed fstat reports 0, the same as an empty file.
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

}  // namespace drivesim
