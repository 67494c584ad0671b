#include "audio/AudioFiles.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "audio/Mp3Info.h"
#include "audio/OggInfo.h"
#include "audio/WavInfo.h"
#include "foundation/Exception.h"

namespace {

// `name` ends in `lower` or in `upper` (the same suffix in capitals).
bool endsWithEither(std::string_view name, const char* lower, const char* upper) {
    return name.ends_with(lower) || name.ends_with(upper);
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
    const char* kind = endsWithEither(name, ".mp3", ".MP3")   ? "MP3"
                       : endsWithEither(name, ".ogg", ".OGG") ? "OGG"
                       : endsWithEither(name, ".wav", ".WAV") ? "WAV"
                                                              : nullptr;
    if (!kind)
        return "";
    return std::string(" ") + kind + " " + std::to_string(playingSeconds(path, kind));
}

long long AudioFiles::playingSeconds(const char* path, const char* kind) {
    if (strcmp(kind, "MP3") == 0)
        return secondsOr0([&] { return readMp3Header(path).playingSeconds(); });
    if (strcmp(kind, "OGG") == 0)
        return secondsOr0([&] { return readOggHeader(path).playingSeconds(); });
    if (strcmp(kind, "WAV") == 0)
        return secondsOr0([&] { return readWavHeader(path).playingSeconds(); });
    return 0;
}

bool AudioFiles::isCDAudioWav(const char* path) {
    try {
        return readWavHeader(path).isCDFormat();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return false;
    }
}
