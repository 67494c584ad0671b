/*
 * Reads a disc's bytes through one descriptor that the constructor opens and the destructor
 * closes. Whether it is a device or a plain file is settled at opening and then decides what the
 * end of the data means and whether the drive is asked anything. The volume descriptor search
 * builds on size() and read().
 */
#include "DiscDevice.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

std::runtime_error systemError(int error) {
    return std::runtime_error(strerror(error));
}

}  // namespace

DiscDevice::DiscDevice(const std::string& path) : name(path) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw systemError(errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // Saved first because close may change errno; the destructor does not run for a
        // constructor that throws, hence the close here.
        int error = errno;
        close(fd);
        throw systemError(error);
    }
    device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

DiscDevice::~DiscDevice() {
    close(fd);
}

int64_t DiscDevice::size() const {
    if (device) {
        uint64_t bytes = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return static_cast<int64_t>(bytes);
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw systemError(errno);
    return st.st_size;
}

void DiscDevice::read(int64_t offset, char* bytes, size_t count) const {
    size_t done = 0;
    while (done < count) {
        // A read may deliver fewer bytes than asked, so each round resumes at the first missing
        // one.
        ssize_t n = pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw systemError(errno);
        if (n == 0) {
            if (device)
                throw std::runtime_error("end of the medium");
            memset(bytes + done, 0, count - done);
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void DiscDevice::limitSpeed(int speed) const {
    if (device && speed > 0)
        ioctl(fd, CDROM_SELECT_SPEED, speed);
}

std::optional<int64_t> DiscDevice::lastSessionFromDrive() const {
    if (!device)
        return std::nullopt;
    cdrom_multisession info{};
    info.addr_format = CDROM_LBA;
    if (ioctl(fd, CDROMMULTISESSION, &info) != 0)
        return std::nullopt;
    return info.addr.lba;
}

int64_t DiscDevice::findVolumeDescriptor(int64_t fromBlock) const {
    static constexpr char kSignature[] = "\001CD001";
    constexpr size_t kChunkBlocks = 512;
    std::vector<char> chunk(kChunkBlocks * kBlock);
    int64_t end = size();
    int64_t block = fromBlock;
    while (block * kBlock < end) {
        if (!device) {
            off_t data = lseek(fd, block * kBlock, SEEK_DATA);
            if (data < 0)
                return -1;  // only a hole up to the end
            // Data may begin inside a block, so the division rounds down: byte 5000 gives block 2,
            // which starts at 4096.
            block = std::max<int64_t>(block, data / kBlock);
        }
        // Rounds up so that a partial last block is searched too: 5000 bytes left give (5000 +
        // 2047) / 2048 = 3 blocks, and for a plain file read() fills the rest with zeros.
        int64_t blocks =
            std::min<int64_t>(kChunkBlocks, (end - block * kBlock + kBlock - 1) / kBlock);
        read(block * kBlock, chunk.data(), static_cast<size_t>(blocks * kBlock));
        for (int64_t i = 0; i < blocks; ++i)
            if (memcmp(chunk.data() + i * kBlock, kSignature, sizeof kSignature - 1) == 0)
                return block + i;
        block += blocks;
    }
    return -1;
}
