/*
 * Steps through a file byte by byte until three bytes pass as the start of an MPEG audio frame
 * header, then decodes them and the fourth into an Mp3Info. Every read goes through nextByte, so a
 * file that ends early throws instead of returning half a result. The playing time is worked out
 * later from the stored size and byte rate.
 */
#include "audio/Mp3Info.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "foundation/Exception.h"

namespace {

// kbit/s by bitrate index (the upper four bits of the third header byte);
// index 0, the free format, is read as 1 kbit/s, index 15 never gets here.
constexpr int kMpeg1[3][15] = {
    {1, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // Layer I
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // Layer II
    {1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // Layer III
};
constexpr int kMpeg2[3][15] = {
    {1, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // Layer I
    {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layer II
    {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layer III
};

int nextByte(FILE* file) {
    int c = getc(file);
    if (c == EOF)
        throw new Exception("is not a MP3");
    return c;
}

}  // namespace

long long Mp3Info::playingSeconds() const {
    return bytesPerSecond > 0 ? fileSize / bytesPerSecond : 0;
}

Mp3Info readMp3Header(const char* path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "rbe"), fclose);
    if (!file)
        throw new Exception("Cannot open %s", path);
    Mp3Info info;
    long long offset = 0;
    int c;
    for (;;) {
        while (nextByte(file.get()) != 0xFF)
            ++offset;
        const int b = nextByte(file.get());
        // `offset` still points at the 0xFF here, so both bytes read are added when the pair is
        // turned down.
        if (b < 0xF0) {
            offset += 2;
            continue;
        }
        info.version = (b & 8) ? 1 : 2;
        switch (b & 6) {
            case 6:
                info.layer = 1;
                break;
            case 4:
                info.layer = 2;
                break;
            case 2:
                info.layer = 3;
                break;
            default:
                info.layer = 0;
                break;
        }
        c = nextByte(file.get());
        if (c >= 0xF0) {
            offset += 3;
            continue;
        }
        break;
    }
    info.offset = offset;
    const int index = c >> 4;
    // The scan let no index 15 through, so the column is in range. Bytes 0xFF 0xFB 0x90 give
    // version 1, layer 3 and index 9: 128 kbit/s.
    if (info.layer != 0)
        info.bitrate = (info.version == 1 ? kMpeg1 : kMpeg2)[info.layer - 1][index];
    static constexpr int kRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};
    const int rateIndex = (c & 0x0C) >> 2;
    info.sampleRate = rateIndex == 3 ? -1 : kRates[info.version - 1][rateIndex];
    // Both top bits set mean a single channel; the other three modes count as two.
    const int d = nextByte(file.get());
    info.channels = (d & 0xC0) == 0xC0 ? 1 : 2;
    struct stat status;
    info.fileSize =
        fstat(fileno(file.get()), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
    // 1 kbit/s is 125 bytes per second: 128 gives 16000, so 4800000 bytes play for 300 seconds.
    info.bytesPerSecond = info.bitrate * 125;
    return info;
}
