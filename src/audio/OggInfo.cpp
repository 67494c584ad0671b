#include "audio/OggInfo.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "foundation/Exception.h"

namespace {

constexpr long kTailBytes = 16384;

// Reads up to and including `signature`. A byte that breaks a partial match
// does not start a new one. Returns the byte before the match (-1 at the
// start of the file); throws nothing: false at end of file.
bool findSignature(FILE* file, const char* signature, int length, int& byteBefore) {
    int matched = 0;
    int previous = -1;
    int before = -1;
    for (int c; (c = getc(file)) != EOF; previous = c) {
        if (c == static_cast<unsigned char>(signature[matched])) {
            if (matched == 0)
                before = previous;
            if (++matched == length) {
                byteBefore = before;
                return true;
            }
        } else {
            matched = 0;
        }
    }
    return false;
}

// Little-endian value of `bytes` bytes; false at end of file.
bool readLittle(FILE* file, int bytes, uint64_t& value) {
    value = 0;
    for (int i = 0; i < bytes; ++i) {
        int c = getc(file);
        if (c == EOF)
            return false;
        value |= static_cast<uint64_t>(c) << (8 * i);
    }
    return true;
}

}  // namespace

long long OggInfo::playingSeconds() const {
    return sampleRate > 0 ? granulePosition / sampleRate : 0;
}

OggInfo readOggHeader(const char* path) {
    std::unique_ptr<FILE, int (*)(FILE*)> opened(fopen(path, "rbe"), fclose);
    if (!opened)
        throw new Exception("Cannot open %s", path);
    FILE* file = opened.get();
    OggInfo info;
    struct stat status;
    info.fileSize = fstat(fileno(file), &status) == 0 ? static_cast<long long>(status.st_size) : 0;

    // The identification header: packet type 1, "vorbis", version, channels, rate.
    int byteBefore = -1;
    do {
        if (!findSignature(file, "vorbis", 6, byteBefore))
            throw new Exception("no Vorbis identification header");
    } while (byteBefore != 1);
    uint64_t version, channels, rate;
    if (!readLittle(file, 4, version) || !readLittle(file, 1, channels) ||
        !readLittle(file, 4, rate))
        throw new Exception("no Vorbis identification header");
    if (version > 0)
        throw new Exception("unknown vorbis_version %llu",
                            static_cast<unsigned long long>(version));
    info.vorbisVersion = 0;
    info.channels = static_cast<int>(channels);
    info.sampleRate = static_cast<int>(static_cast<uint32_t>(rate));

    // The last page carries the stream's length in samples.
    if (info.fileSize - kTailBytes > ftell(file))
        fseek(file, static_cast<long>(info.fileSize - kTailBytes), SEEK_SET);
    uint64_t headerType, granule;
    while (findSignature(file, "OggS\0", 5, byteBefore) && readLittle(file, 1, headerType) &&
           readLittle(file, 8, granule)) {
        if (headerType & 6)
            info.granulePosition = static_cast<int64_t>(granule);
    }
    return info;
}
