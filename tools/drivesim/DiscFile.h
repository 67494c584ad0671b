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

private:
    std::string path;
    int fd = -1;
};

}  // namespace drivesim
