/*
 * Reads the start of a WAV file as one 44-byte block, checks its two signatures and the PCM format
 * code, and takes the little-endian fields from fixed places. The methods of the result work on
 * those stored numbers alone.
 */
#include "audio/WavInfo.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/Exception.h"

namespace {

unsigned little16(const unsigned char* at) {
    return at[0] | (at[1] << 8);
}

unsigned long little32(const unsigned char* at) {
    return static_cast<unsigned long>(at[0]) | (static_cast<unsigned long>(at[1]) << 8) |
           (static_cast<unsigned long>(at[2]) << 16) | (static_cast<unsigned long>(at[3]) << 24);
}

}  // namespace

long long WavInfo::playingSeconds() const {
    return byteRate > 0 ? dataSize / byteRate : 0;
}

bool WavInfo::isCDFormat() const {
    // The sample width comes from the frame size: 4 bytes * 8 / 2 channels = 16 bits. Testing the
    // channels first also keeps a count of 0 from the division.
    return channels == 2 && blockAlign * 8 / channels == 16 && sampleRate == 44100;
}

WavInfo readWavHeader(const char* path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rbe"), fclose);
    if (!file)
        throw new Exception("Cannot open %s", path);
    unsigned char header[44];
    if (fread(header, 1, sizeof header, file.get()) != sizeof header ||
        memcmp(header, "RIFF", 4) != 0 || memcmp(header + 8, "WAVE", 4) != 0)
        throw new Exception("is not a WAV");
    WavInfo info;
    info.format = static_cast<int>(little16(header + 20));
    if (info.format != 1)
        throw new Exception("has an invalid format");
    info.channels = static_cast<int>(little16(header + 22));
    info.sampleRate = static_cast<int>(little32(header + 24));
    info.byteRate = static_cast<int>(little32(header + 28));
    info.blockAlign = static_cast<int>(little16(header + 32));
    info.dataSize = static_cast<long long>(little32(header + 40));
    return info;
}
