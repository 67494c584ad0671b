// The bytes of a disc: a plain file (the drive's device node) addressed in
// 2048-byte blocks. Blocks never written read back as zeros.
#pragma once

#include <cstdint>
#include <string>

namespace drivesim {

class DiscFile {
public:
    static constexpr int64_t kBlock = 2048;

    // Opens the file for reading, or for reading and writing (created when
    // missing); throws std::runtime_error with the system's reason.
    DiscFile(const std::string& path, bool writable);
    ~DiscFile();
    DiscFile(const DiscFile&) = delete;
    DiscFile& operator=(const DiscFile&) = delete;

    // Reads `count` bytes at `offset`; bytes past the end of the file are zero.
    void read(int64_t offset, char* bytes, size_t count) const;
    std::string readBlocks(int64_t block, int64_t count) const;
    void write(int64_t offset, const char* bytes, size_t count);
    void writeBlocks(int64_t block, const std::string& bytes) {
        write(block * kBlock, bytes.data(), bytes.size());
    }
    void truncate(int64_t size);
    int64_t size() const;

    // Takes the bytes at `path` out to `target` (replaced) and leaves `path`
    // empty. A plain file of this user is linked to `target` and replaced by
    // a new empty one, so a written disc costs no copy; anything else (a
    // symbolic link, another file system) is copied and truncated. Throws
    // std::runtime_error when `path` cannot be emptied.
    static void moveOut(const std::string& path, const std::string& target);

private:
    std::string path;
    int fd = -1;
};

}  // namespace drivesim
