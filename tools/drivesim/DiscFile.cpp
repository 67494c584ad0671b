#include "DiscFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

void DiscFile::moveOut(const std::string& path, const std::string& target) {
    struct stat st;
    unlink(target.c_str());
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        st.st_uid == geteuid() && link(path.c_str(), target.c_str()) == 0) {
        // A new empty file replaces the node in one rename, so the node
        // never goes missing; it keeps the old mode and group despite the umask.
        const mode_t mode = st.st_mode & 07777;
        const std::string fresh = path + ".new";
        int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            (void)fchmod(fd, mode);
            (void)fchown(fd, static_cast<uid_t>(-1), st.st_gid);
            close(fd);
            if (rename(fresh.c_str(), path.c_str()) == 0)
                return;
            unlink(fresh.c_str());
        }
        unlink(target.c_str());
    }
    std::error_code ec;
    std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing, ec);
    DiscFile(path, true).truncate(0);
}

}  // namespace drivesim
