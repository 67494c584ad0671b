// The ISO 9660 file system of one session, as libisofs reads it: Rock Ridge
// names where the session has them, else Joliet, else the plain ISO names.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class IsoTree {
public:
    struct Extent {
        int64_t block;  // absolute block on the disc
        int64_t size;   // bytes
    };
    struct Entry {
        enum Kind { kFile, kDirectory, kSymlink, kOther } kind = kOther;
        int64_t size = 0;             // bytes of a file
        std::vector<Extent> extents;  // where a file's bytes are, in order
        std::string linkTarget;       // of a symbolic link
    };

    // Reads the file system whose volume descriptors are at `startBlock` + 16
    // of the disc or image file `path`; throws std::runtime_error with
    // libisofs' reason when there is none or it cannot be read.
    static std::unique_ptr<IsoTree> read(const std::string& path, int64_t startBlock);

    // The entry at `path` (relative, "/"-separated), or null. A path that is
    // not there as it stands is looked up again the way a plain ISO 9660 tree
    // stores names (upper case, other characters as "_").
    const Entry* find(const std::string& path) const;

    int64_t startBlock() const { return start; }
    // The volume size the volume descriptor states, in blocks; the block
    // after the session's end, since a later session's addresses count from
    // the start of the disc.
    int64_t volumeBlocks() const { return blocks; }
    const std::string& volumeId() const { return volume; }
    const std::string& systemId() const { return system; }
    const std::string& publisherId() const { return publisher; }
    const std::string& preparerId() const { return preparer; }

private:
    IsoTree() = default;
    static std::string folded(const std::string& path);

    int64_t start = 0;
    int64_t blocks = 0;
    std::string volume, system, publisher, preparer;
    std::map<std::string, Entry> entries;
    std::map<std::string, std::string> foldedNames;  // folded path -> path
};
