#include "Verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "DiscDevice.h"

namespace {

void say(const std::string& line) {
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
}

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(dir.c_str()), closedir);
    if (!stream)
        throw std::runtime_error(strerror(errno));
    while (dirent* entry = readdir(stream.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Descriptor {
    int fd;
    explicit Descriptor(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd >= 0)
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Fills `bytes` from the current position; false with errno set on a failure
// or when the file ends early.
bool readFully(int fd, char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int Verifier::run(const std::string& source, const std::string& device) {
    std::unique_ptr<DiscDevice> disc;
    try {
        disc = std::make_unique<DiscDevice>(device);
    } catch (const std::exception& e) {
        say("error: cannot open " + device + ": " + e.what());
        return 1;
    }
    disc->limitSpeed(maxSpeed);
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
        say("error: cannot open " + source + ": " + strerror(errno));
        return 1;
    }
    if (S_ISDIR(st.st_mode))
        return compareTree(source, *disc);
    std::unique_ptr<DiscDevice> from;
    try {
        from = std::make_unique<DiscDevice>(source);
    } catch (const std::exception& e) {
        say("error: cannot open " + source + ": " + e.what());
        return 1;
    }
    from->limitSpeed(maxSpeed);
    return compareData(*from, *disc);
}

// The drive knows where its last session starts. A disc file does not: its
// sessions are found by their volume descriptors, searching on from the end
// of the session before. The image builder states a later session's volume
// size counted from the session's start, other builders from the disc's, so
// the search goes on from the nearer of the two ends. A candidate counts only
// when its root directory lies after its descriptors (a session's addresses
// count from the start of the disc; an ISO image stored as a file inside a
// session counts from its own start) and libisofs reads a file system there.
std::unique_ptr<IsoTree> Verifier::lastSession(DiscDevice& disc) {
    if (auto start = disc.lastSessionFromDrive())
        return IsoTree::read(disc.path(), *start);
    std::unique_ptr<IsoTree> tree = IsoTree::read(disc.path(), 0);
    for (int64_t from = tree->volumeBlocks(); from > 0;) {
        int64_t found = -1;
        std::vector<char> descriptor(DiscDevice::kBlock);
        try {
            found = disc.findVolumeDescriptor(from);
            if (found >= 0)
                disc.read(found * DiscDevice::kBlock, descriptor.data(), descriptor.size());
        } catch (const std::exception&) {
            break;  // unreadable past the session: no further one
        }
        if (found < 0)
            break;
        from = found + 1;
        if (found < 16 || rootDirectoryBlock(descriptor) <= found)
            continue;
        try {
            std::unique_ptr<IsoTree> next = IsoTree::read(disc.path(), found - 16);
            int64_t start = next->startBlock(), size = next->volumeBlocks();
            tree = std::move(next);
            from = std::max(from, size > start ? size : start + size);
        } catch (const std::exception&) {
            // not a session's file system; search on
        }
    }
    return tree;
}

// The block of the root directory named by a primary volume descriptor: the
// extent of the directory record at byte 156, little-endian at its byte 2.
int64_t Verifier::rootDirectoryBlock(const std::vector<char>& descriptor) {
    const unsigned char* extent = reinterpret_cast<const unsigned char*>(descriptor.data()) + 158;
    return static_cast<int64_t>(extent[0]) | static_cast<int64_t>(extent[1]) << 8 |
           static_cast<int64_t>(extent[2]) << 16 | static_cast<int64_t>(extent[3]) << 24;
}

int Verifier::compareTree(const std::string& source, DiscDevice& disc) {
    std::unique_ptr<IsoTree> tree;
    try {
        tree = lastSession(disc);
    } catch (const std::exception& e) {
        say("error: no ISO 9660 file system in the session at block " +
            std::to_string(disc.lastSessionFromDrive().value_or(0)) + ": " + e.what());
        return 1;
    }
    compareDirectory(source, "", *tree, disc);
    return finish();
}

void Verifier::compareDirectory(const std::string& source, const std::string& relative,
                                const IsoTree& tree, DiscDevice& disc) {
    std::vector<std::string> names;
    try {
        names = namesIn(join(source, relative));
    } catch (const std::exception& e) {
        error((relative.empty() ? source : relative) + ": cannot read: " + e.what());
        return;
    }
    for (const std::string& name : names) {
        if (stopped())
            return;
        compareEntry(source, join(relative, name), tree, disc);
    }
}

void Verifier::compareEntry(const std::string& source, const std::string& relative,
                            const IsoTree& tree, DiscDevice& disc) {
    std::string path = join(source, relative);
    struct stat link, target;
    if (lstat(path.c_str(), &link) != 0) {
        error(relative + ": cannot read: " + strerror(errno));
        return;
    }
    bool isLink = S_ISLNK(link.st_mode);
    if (isLink && stat(path.c_str(), &target) != 0)
        target = link;  // a dangling link is compared as a link
    else if (!isLink)
        target = link;
    if (!S_ISDIR(target.st_mode) && !S_ISREG(target.st_mode) && !isLink)
        return;  // devices, pipes and sockets have no contents to compare

    const IsoTree::Entry* entry = tree.find(relative);
    if (!entry) {
        error(relative + ": not found on the disc");
        return;
    }
    // A link stays a link on the disc unless the image builder followed it.
    if (isLink && entry->kind == IsoTree::Entry::kSymlink) {
        std::string dest(4096, '\0');
        ssize_t n = readlink(path.c_str(), dest.data(), dest.size());
        dest.resize(n < 0 ? 0 : static_cast<size_t>(n));
        if (dest != entry->linkTarget)
            error(relative + ": links to " + entry->linkTarget + " on the disc, to " + dest +
                  " in the source");
        return;
    }
    if (S_ISDIR(target.st_mode)) {
        if (entry->kind != IsoTree::Entry::kDirectory)
            error(relative + ": not a directory on the disc");
        else
            compareDirectory(source, relative, tree, disc);
        return;
    }
    if (entry->kind != IsoTree::Entry::kFile) {
        error(relative + ": not a file on the disc");
        return;
    }
    compareFile(path, relative, *entry, disc);
}

void Verifier::compareFile(const std::string& file, const std::string& relative,
                           const IsoTree::Entry& entry, DiscDevice& disc) {
    Descriptor in(file);
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0) {
        error(relative + ": cannot read: " + strerror(errno));
        return;
    }
    int64_t size = st.st_size;
    if (entry.size != size) {
        error(relative + ": " + std::to_string(entry.size) + " bytes on the disc, " +
              std::to_string(size) + " in the source");
        advance(size);
        return;
    }
    int64_t offset = 0;
    for (const IsoTree::Extent& extent : entry.extents) {
        for (int64_t done = 0; done < extent.size && offset < size;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(
                {static_cast<int64_t>(kChunk), extent.size - done, size - offset}));
            if (!readFully(in.fd, sourceBuffer.data(), n)) {
                error(relative + ": cannot read: " + strerror(errno));
                return;
            }
            int64_t at = extent.block * DiscDevice::kBlock + done;
            try {
                disc.read(at, discBuffer.data(), n);
            } catch (const std::exception& e) {
                error(relative + ": cannot read the disc at block " +
                      std::to_string(at / DiscDevice::kBlock) + ": " + e.what());
                return;
            }
            if (memcmp(sourceBuffer.data(), discBuffer.data(), n) != 0) {
                auto mismatch = std::mismatch(sourceBuffer.begin(), sourceBuffer.begin() + n,
                                              discBuffer.begin());
                error(relative + ": differs at byte " +
                      std::to_string(offset + (mismatch.first - sourceBuffer.begin())));
                advance(size - offset);
                return;
            }
            done += static_cast<int64_t>(n);
            offset += static_cast<int64_t>(n);
            if (!advance(static_cast<int64_t>(n)))
                return;
        }
    }
    if (offset < size)
        error(relative + ": " + std::to_string(offset) + " bytes on the disc, " +
              std::to_string(size) + " in the source");
}

// The length of the data: a whole image file; of a master disc its first
// session's file system (which is what a copy holds), else all it holds.
int Verifier::compareData(DiscDevice& source, DiscDevice& disc) {
    int64_t length = source.size();
    if (source.isDevice()) {
        try {
            length = IsoTree::read(source.path(), 0)->volumeBlocks() * DiscDevice::kBlock;
        } catch (const std::exception&) {
            // not ISO 9660: compare all the master holds
        }
    }
    int64_t differing = 0;
    for (int64_t offset = 0; offset < length;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(kChunk, length - offset));
        try {
            source.read(offset, sourceBuffer.data(), n);
        } catch (const std::exception& e) {
            error("cannot read " + source.path() + " at block " +
                  std::to_string(offset / DiscDevice::kBlock) + ": " + e.what());
            break;
        }
        try {
            disc.read(offset, discBuffer.data(), n);
        } catch (const std::exception& e) {
            error("cannot read the disc at block " + std::to_string(offset / DiscDevice::kBlock) +
                  ": " + e.what());
            break;
        }
        if (memcmp(sourceBuffer.data(), discBuffer.data(), n) != 0) {
            for (size_t block = 0; block < n; block += DiscDevice::kBlock) {
                size_t part = std::min<size_t>(DiscDevice::kBlock, n - block);
                if (memcmp(sourceBuffer.data() + block, discBuffer.data() + block, part) == 0)
                    continue;
                // Only the first few differing blocks get a line of their own;
                // a wrong disc would otherwise print one per block.
                if (++differing <= 10)
                    error("block " +
                          std::to_string((offset + static_cast<int64_t>(block)) /
                                         DiscDevice::kBlock) +
                          " differs");
            }
        }
        offset += static_cast<int64_t>(n);
        if (!advance(static_cast<int64_t>(n)))
            break;
    }
    if (stopped())
        return finish();
    if (differing > 0 || errors > 0) {
        if (differing > 0)
            say("error: the disc differs from " + source.path() + " in " +
                std::to_string(differing) + " blocks");
        return 1;
    }
    return finish();
}

int Verifier::readISOHeader(const std::string& startText, const std::string& device) {
    char* end = nullptr;
    errno = 0;
    long long start = strtoll(startText.c_str(), &end, 10);
    if (startText.empty() || *end != '\0' || errno != 0 || start < 0)
        start = 0;
    try {
        DiscDevice disc(device);  // says why a drive cannot be read
    } catch (const std::exception& e) {
        say("error: cannot open " + device + ": " + e.what());
        return 1;
    }
    std::unique_ptr<IsoTree> tree;
    try {
        tree = IsoTree::read(device, start);
    } catch (const std::exception& e) {
        say("error: no ISO 9660 volume descriptor at block " + std::to_string(start + 16) + ": " +
            e.what());
        return 1;
    }
    say("volume ID = " + tree->volumeId());
    say("system ID = " + tree->systemId());
    say("publisher ID = " + tree->publisherId());
    say("preparer ID = " + tree->preparerId());
    say("volume size = " + std::to_string(tree->volumeBlocks()));
    return 0;
}

void Verifier::error(const std::string& text) {
    ++errors;
    say("error: " + text);
}

bool Verifier::advance(int64_t bytes) {
    compared += bytes;
    int64_t mb = compared >> 20;
    if (mb != lastMb) {
        lastMb = mb;
        say(std::to_string(mb) + " MB, " + std::to_string(errors) + " errors");
    }
    return !stopped();
}

int Verifier::finish() {
    if (stopped()) {
        say("verify cancelled");
        return 1;
    }
    say("verify finished: " + std::to_string(errors) + " errors");
    return errors == 0 ? 0 : 1;
}
