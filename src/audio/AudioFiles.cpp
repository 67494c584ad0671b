#include "audio/AudioFiles.h"

#include <cstring>
#include <memory>

#include "audio/Mp3Info.h"
#include "audio/OggInfo.h"
#include "audio/WavInfo.h"
#include "foundation/Exception.h"

namespace {

bool endsWith(const char* name, const char* lower, const char* upper) {
    const size_t length = strlen(name);
    const size_t suffix = strlen(lower);
    return length >= suffix && (strcmp(name + length - suffix, lower) == 0 ||
                                strcmp(name + length - suffix, upper) == 0);
}

// The playing time from `read`, 0 when the header check fails.
template <typename Read>
long long secondsOr0(Read read) {
    try {
        return read();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return 0;
    }
}

}  // namespace

std::string AudioFiles::listingText(const char* path, const char* name) {
    if (endsWith(name, ".mp3", ".MP3"))
        return " MP3 " +
               std::to_string(secondsOr0([&] { return readMp3Header(path).playingSeconds(); }));
    if (endsWith(name, ".ogg", ".OGG"))
        return " OGG " +
               std::to_string(secondsOr0([&] { return readOggHeader(path).playingSeconds(); }));
    if (endsWith(name, ".wav", ".WAV"))
        return " WAV " +
               std::to_string(secondsOr0([&] { return readWavHeader(path).playingSeconds(); }));
    return "";
}

bool AudioFiles::isCDAudioWav(const char* path) {
    try {
        return readWavHeader(path).isCDFormat();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return false;
    }
}
