// Reading the ISO 9660 file system of one session of a disc (its volume
// descriptors and directory tree, with Rock Ridge or Joliet names when
// present), and writing a minimal image for discs inserted as "written".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace drivesim {

class DiscFile;

class IsoVolume {
public:
    struct Entry {
        std::string path;  // relative to the root, "/"-separated
        bool directory = false;
        int64_t extent = 0;  // first block (absolute on the disc)
        int64_t size = 0;    // bytes
    };

    // The volume whose descriptors start at block sessionStart + 16; nothing
    // when there is no primary volume descriptor there.
    static std::optional<IsoVolume> read(const DiscFile& disc, int64_t sessionStart = 0);
    // The volume space size (blocks) of a primary volume descriptor at
    // offset 16 * 2048 of `head`; nothing when `head` holds none.
    static std::optional<int64_t> volumeBlocksIn(const std::string& head);

    int64_t volumeBlocks() const { return blocks; }
    const std::string& volumeId() const { return volume; }
    const std::string& preparerId() const { return preparer; }
    const std::string& publisherId() const { return publisher; }
    const std::string& systemId() const { return system; }
    // Every file and directory below the root.
    std::vector<Entry> entries() const;

    // A small single-session image: the primary volume descriptor with the
    // given texts, the root directory, the files (name, content) and 150
    // blocks of padding, as a real image builder writes it.
    static std::string minimalImage(const std::string& volumeId, const std::string& preparerId,
                                    const std::vector<std::pair<std::string, std::string>>& files);

private:
    IsoVolume(const DiscFile& disc, int64_t start) : discFile(&disc), sessionStart(start) {}
    void walk(int64_t extent, int64_t size, const std::string& prefix, bool joliet, int depth,
              std::vector<Entry>& out) const;

    const DiscFile* discFile;
    int64_t sessionStart;
    int64_t blocks = 0;
    std::string volume, preparer, publisher, system;
    int64_t rootExtent = 0, rootSize = 0;
    bool rockRidge = false;
    int64_t jolietRootExtent = -1, jolietRootSize = 0;
};

}  // namespace drivesim
