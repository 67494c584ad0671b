/*
 * Parses one session's ISO 9660 volume into a list of paths, and builds small images in the same
 * format. read() scans the volume descriptors and records where the plain and Joliet trees start
 * and whether Rock Ridge is in use. entries() then picks one tree and walk() descends it, reading
 * directory blocks from the disc on demand. The volume keeps a pointer to the DiscFile, so the
 * disc must outlive it. minimalImage() works the other way, laying out fixed blocks in memory
 * through the put helpers.
 */
#include "IsoVolume.h"

#include <cstring>
#include <ctime>

#include "DiscFile.h"
#include "Text.h"

namespace drivesim {

namespace {

// The top byte is widened to unsigned before the shift, because a value of 128 or more shifted by
// 24 would not fit a signed int.
uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Descriptor texts have a fixed width and no terminator, so the text is cut at the first NUL, if
// there is one, and then loses its trailing spaces.
std::string field(const unsigned char* p, size_t length) {
    std::string text(reinterpret_cast<const char*>(p), length);
    size_t zero = text.find('\0');
    if (zero != std::string::npos)
        text.resize(zero);
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool isDescriptor(const unsigned char* p, int type) {
    return p[0] == type && memcmp(p + 1, "CD001", 5) == 0;
}

// Big-endian UCS-2 (Joliet) to UTF-8.
std::string fromUcs2(const unsigned char* p, size_t length) {
    std::string out;
    // An odd last byte is ignored. The unit 0x20AC, for example, takes the three-byte branch and
    // becomes E2 82 AC.
    for (size_t i = 0; i + 1 < length; i += 2) {
        unsigned c = (p[i] << 8) | p[i + 1];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Turns "README.;1" into "README" and "A.TXT;1" into "A.TXT": the version goes first, which
// exposes the dot left by an empty extension.
std::string stripVersion(std::string name) {
    size_t semicolon = name.find(';');
    if (semicolon != std::string::npos)
        name.resize(semicolon);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return name;
}

// The Rock Ridge name in a directory record's system use area, following
// continuation areas; empty when there is none.
std::string rockRidgeName(const DiscFile& disc, const unsigned char* area, size_t length,
                          int hops = 0) {
    std::string name;
    size_t pos = 0;
    while (pos + 4 <= length) {
        const unsigned char* e = area + pos;
        size_t entryLength = e[2];
        // An entry shorter than its own four-byte header ends the scan. Without this a zero length
        // would keep pos in place forever.
        if (entryLength < 4 || pos + entryLength > length)
            break;
        // A long name may be spread over several NM entries, so the pieces are appended in order.
        // Flag bits 0x02 and 0x04 stand for the current and parent directory and carry no text to
        // add.
        if (e[0] == 'N' && e[1] == 'M' && entryLength >= 5) {
            int flags = e[4];
            if (!(flags & 0x06))
                name.append(reinterpret_cast<const char*>(e + 5), entryLength - 5);
        } else if (e[0] == 'C' && e[1] == 'E' && entryLength >= 28 && hops < 8) {
            int64_t block = le32(e + 4), offset = le32(e + 12), size = le32(e + 20);
            if (size > 0 && size <= 65536) {
                std::string more(static_cast<size_t>(size), '\0');
                disc.read(block * DiscFile::kBlock + offset, more.data(), more.size());
                name += rockRidgeName(disc, reinterpret_cast<const unsigned char*>(more.data()),
                                      more.size(), hops + 1);
            }
        } else if (e[0] == 'S' && e[1] == 'T') {
            break;
        }
        pos += entryLength;
    }
    return name;
}

// ISO 9660 stores numbers in both byte orders, little-endian first. 2048 (0x800) becomes 00 08 00
// 00 00 00 08 00.
void putBoth32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
        p[7 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

void putBoth16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void putText(unsigned char* p, size_t width, const std::string& text) {
    std::string padded = fixedWidth(text, width);
    memcpy(p, padded.data(), width);
}

// A directory record; returns its length.
size_t putRecord(unsigned char* p, uint32_t extent, uint32_t size, bool directory,
                 const std::string& name, const tm& when) {
    size_t nameLength = name.empty() ? 1 : name.size();
    // Records have an even length, so a pad byte follows a name of even length. A 12-character
    // name gives 33 + 12 + 1 = 46 bytes, a one-byte name 34.
    size_t length = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
    memset(p, 0, length);
    p[0] = static_cast<unsigned char>(length);
    putBoth32(p + 2, extent);
    putBoth32(p + 10, size);
    // The record's year counts from 1900, as tm_year does, while its months start at 1. Byte 24,
    // the offset from GMT, stays zero, which fits the UTC time minimalImage passes in.
    p[18] = static_cast<unsigned char>(when.tm_year);
    p[19] = static_cast<unsigned char>(when.tm_mon + 1);
    p[20] = static_cast<unsigned char>(when.tm_mday);
    p[21] = static_cast<unsigned char>(when.tm_hour);
    p[22] = static_cast<unsigned char>(when.tm_min);
    p[23] = static_cast<unsigned char>(when.tm_sec);
    p[25] = directory ? 2 : 0;
    putBoth16(p + 28, 1);
    p[32] = static_cast<unsigned char>(nameLength);
    // An empty name stands for the root: the length is still 1, and the name byte is the zero left
    // by memset.
    if (!name.empty())
        memcpy(p + 33, name.data(), name.size());
    return length;
}

}  // namespace

std::optional<IsoVolume> IsoVolume::read(const DiscFile& disc, int64_t sessionStart) {
    IsoVolume volume(disc, sessionStart);
    bool primary = false;
    // The descriptor set normally ends at the type 255 terminator. The limit of 32 blocks and the
    // identifier check stop the scan when no terminator turns up.
    for (int64_t i = 0; i < 32; ++i) {
        std::string sector = disc.readBlocks(sessionStart + 16 + i, 1);
        auto p = reinterpret_cast<const unsigned char*>(sector.data());
        if (memcmp(p + 1, "CD001", 5) != 0)
            break;
        if (isDescriptor(p, 255))
            break;
        // The first primary descriptor wins; later copies are ignored. Offset 156 holds an
        // embedded root directory record, with the extent at 2 and the size at 10 within it.
        if (isDescriptor(p, 1) && !primary) {
            primary = true;
            volume.blocks = le32(p + 80);
            volume.system = field(p + 8, 32);
            volume.volume = field(p + 40, 32);
            volume.publisher = field(p + 318, 128);
            volume.preparer = field(p + 446, 128);
            volume.rootExtent = le32(p + 156 + 2);
            volume.rootSize = le32(p + 156 + 10);
        } else if (isDescriptor(p, 2) && p[88] == '%' && p[89] == '/' &&
                   (p[90] == '@' || p[90] == 'C' || p[90] == 'E')) {
            volume.jolietRootExtent = le32(p + 156 + 2);
            volume.jolietRootSize = le32(p + 156 + 10);
        }
    }
    if (!primary)
        return std::nullopt;
    // Rock Ridge marks the root's "." record with an "SP" entry.
    std::string root = disc.readBlocks(volume.rootExtent, 1);
    auto r = reinterpret_cast<const unsigned char*>(root.data());
    size_t dotLength = r[0];
    // The "." record has a one-byte name, so its system use area starts at 34. An SP entry is 7
    // bytes long, hence a record of at least 41.
    if (dotLength > 34 + 6 && r[34] == 'S' && r[35] == 'P')
        volume.rockRidge = true;
    return volume;
}

std::optional<int64_t> IsoVolume::volumeBlocksIn(const std::string& head) {
    // The descriptor sits in block 16, so the head must reach the end of that block, 17 * 2048 =
    // 34816 bytes.
    if (head.size() < 17 * 2048)
        return std::nullopt;
    auto p = reinterpret_cast<const unsigned char*>(head.data() + 16 * 2048);
    if (!isDescriptor(p, 1))
        return std::nullopt;
    return static_cast<int64_t>(le32(p + 80));
}

std::vector<IsoVolume::Entry> IsoVolume::entries() const {
    std::vector<Entry> out;
    // Rock Ridge names live in the primary tree, so that tree is used when they exist, even if a
    // Joliet tree is present too.
    bool joliet = !rockRidge && jolietRootExtent >= 0;
    walk(joliet ? jolietRootExtent : rootExtent, joliet ? jolietRootSize : rootSize, "", joliet, 0,
         out);
    return out;
}

// Appends entries depth first, each directory ahead of its contents. The depth limit ends the
// recursion when a directory's extent leads back to one of its ancestors, and the size limit
// bounds how much is read at once.
void IsoVolume::walk(int64_t extent, int64_t size, const std::string& prefix, bool joliet,
                     int depth, std::vector<Entry>& out) const {
    if (depth > 64 || size <= 0 || size > 64 * 1024 * 1024)
        return;
    int64_t blocksInDir = (size + DiscFile::kBlock - 1) / DiscFile::kBlock;
    std::string data = discFile->readBlocks(extent, blocksInDir);
    auto base = reinterpret_cast<const unsigned char*>(data.data());
    int64_t pos = 0;
    while (pos < size) {
        const unsigned char* r = base + pos;
        size_t length = r[0];
        if (length == 0) {  // records never cross a block: go on in the next one
            pos = (pos / DiscFile::kBlock + 1) * DiscFile::kBlock;
            continue;
        }
        // A malformed record ends this directory, but the entries already collected are kept.
        if (length < 34 || pos + static_cast<int64_t>(length) > size)
            break;
        size_t nameLength = r[32];
        // The names 0 and 1 are "." and "..". Following them would walk the same directories
        // again.
        bool special = nameLength == 1 && (r[33] == 0 || r[33] == 1);
        if (!special && 33 + nameLength <= length) {
            std::string name;
            if (rockRidge) {
                // The system use area begins after the name and its pad byte, by the same parity
                // rule as in putRecord.
                size_t suStart = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0);
                if (suStart < length)
                    name = rockRidgeName(*discFile, r + suStart, length - suStart);
            }
            if (name.empty())
                name = joliet ? stripVersion(fromUcs2(r + 33, nameLength))
                              : stripVersion(
                                    std::string(reinterpret_cast<const char*>(r + 33), nameLength));
            Entry e;
            e.path = prefix.empty() ? name : prefix + "/" + name;
            e.directory = (r[25] & 2) != 0;
            e.extent = le32(r + 2);
            e.size = le32(r + 10);
            out.push_back(e);
            if (e.directory)
                walk(e.extent, e.size, e.path, joliet, depth + 1, out);
        }
        pos += static_cast<int64_t>(length);
    }
}

std::string IsoVolume::minimalImage(const std::string& volumeId, const std::string& preparerId,
                                    const std::vector<std::pair<std::string, std::string>>& files) {
    const int64_t rootBlock = 20, firstFileBlock = 21;
    std::vector<int64_t> fileBlocks;
    int64_t next = firstFileBlock;
    for (const auto& file : files) {
        fileBlocks.push_back(next);
        // An empty file still takes one block, so extents stay distinct. A first file of 5000
        // bytes takes blocks 21 to 23, the next starts at 24.
        next += std::max<int64_t>(1, (static_cast<int64_t>(file.second.size()) + 2047) / 2048);
    }
    const int64_t total = next + 150;  // the end padding genisoimage adds too
    std::string image(static_cast<size_t>(total * 2048), '\0');
    auto block = [&image](int64_t n) { return reinterpret_cast<unsigned char*>(&image[n * 2048]); };

    time_t now = time(nullptr);
    tm when;
    gmtime_r(&now, &when);
    // Sixteen digits, the last two being hundredths of a second. The descriptor's date fields have
    // a 17th byte for the GMT offset, left zero here for UTC.
    std::string stamp = strf("%04d%02d%02d%02d%02d%02d00", when.tm_year + 1900, when.tm_mon + 1,
                             when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);

    unsigned char* pvd = block(16);
    pvd[0] = 1;
    memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    putText(pvd + 8, 32, "LINUX");
    putText(pvd + 40, 32, volumeId);
    putBoth32(pvd + 80, static_cast<uint32_t>(total));
    putBoth16(pvd + 120, 1);
    putBoth16(pvd + 124, 1);
    putBoth16(pvd + 128, 2048);
    // The path table size in bytes: 8 fixed bytes, a one-byte root name and its pad.
    putBoth32(pvd + 132, 10);
    pvd[140] = 18;  // L path table (little-endian block number)
    pvd[151] = 19;  // M path table (big-endian block number)
    putRecord(pvd + 156, rootBlock, 2048, true, "", when);
    putText(pvd + 190, 128, "");
    putText(pvd + 318, 128, "");
    putText(pvd + 446, 128, preparerId);
    putText(pvd + 574, 128, "DRIVESIM");
    putText(pvd + 702, 37, "");
    putText(pvd + 739, 37, "");
    putText(pvd + 776, 37, "");
    for (int offset : {813, 830})
        memcpy(pvd + offset, stamp.data(), 16);
    // Sixteen "0" digits mark the expiration and effective dates as not specified.
    for (int offset : {847, 864})
        memcpy(pvd + offset, "0000000000000000", 16);
    pvd[881] = 1;

    unsigned char* terminator = block(17);
    terminator[0] = 255;
    memcpy(terminator + 1, "CD001", 5);
    terminator[6] = 1;

    // One path table entry, the root, in both byte orders.
    unsigned char* pathL = block(18);
    pathL[0] = 1;
    pathL[2] = static_cast<unsigned char>(rootBlock);
    pathL[6] = 1;
    unsigned char* pathM = block(19);
    pathM[0] = 1;
    pathM[5] = static_cast<unsigned char>(rootBlock);
    pathM[7] = 1;

    unsigned char* root = block(rootBlock);
    // The root directory is a single block. Its own "." and ".." records take 68 bytes, leaving
    // 1980 for the files, and both point at the root because it is its own parent.
    size_t pos = putRecord(root, rootBlock, 2048, true, std::string(1, '\0'), when);
    pos += putRecord(root + pos, rootBlock, 2048, true, std::string(1, '\1'), when);
    for (size_t i = 0; i < files.size(); ++i) {
        // Names are stored in upper case with a version, which stripVersion removes when the image
        // is read back.
        std::string name = upper(files[i].first) + ";1";
        pos += putRecord(root + pos, static_cast<uint32_t>(fileBlocks[i]),
                         static_cast<uint32_t>(files[i].second.size()), false, name, when);
        memcpy(block(fileBlocks[i]), files[i].second.data(), files[i].second.size());
    }
    return image;
}

}  // namespace drivesim
