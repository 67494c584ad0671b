// Read access to a disc: a drive's device node, or a plain file holding the
// disc's bytes (block N at offset N * 2048), as the drive simulator keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class DiscDevice {
public:
    static constexpr int64_t kBlock = 2048;

    // Opens `path` for reading; throws std::runtime_error with the system's
    // reason (for an empty drive "No medium found").
    explicit DiscDevice(const std::string& path);
    ~DiscDevice();
    DiscDevice(const DiscDevice&) = delete;
    DiscDevice& operator=(const DiscDevice&) = delete;

    const std::string& path() const { return name; }
    // A block or character device rather than a plain file.
    bool isDevice() const { return device; }
    // Bytes the file or device holds.
    int64_t size() const;

    // Reads `count` bytes at `offset`. Past the end of a plain file the bytes
    // read as zeros, as never-written blocks of a disc do; a device that
    // cannot deliver them throws std::runtime_error.
    void read(int64_t offset, char* bytes, size_t count) const;

    // Asks the drive to read at no more than `speed` times the CD speed.
    // Plain files and drives that do not take the request read at full speed.
    void limitSpeed(int speed) const;

    // The drive's own idea of where the last session starts, when it has one.
    std::optional<int64_t> lastSessionFromDrive() const;

    // The first block at or after `fromBlock` that begins like an ISO 9660
    // volume descriptor (type 1, "CD001"), or -1. Holes of a sparse file are
    // skipped without reading them.
    int64_t findVolumeDescriptor(int64_t fromBlock) const;

private:
    std::string name;
    int fd = -1;
    bool device = false;
};
