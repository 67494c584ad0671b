// What the file listings and linkTrack learn from audio files on the server.
#pragma once

#include <string>

class AudioFiles {
public:
    // The audio text of a list or stat line for the file `name` at `path`:
    // " MP3 ", " OGG " or " WAV " and the playing time in whole seconds, for
    // names ending in ".mp3"/".MP3", ".ogg"/".OGG", ".wav"/".WAV"; empty for
    // any other name. A file whose header cannot be read plays 0 seconds.
    static std::string listingText(const char* path, const char* name);
    // The playing time in whole seconds of the file at `path` read as `kind`
    // ("MP3", "OGG" or "WAV"); 0 when its header cannot be read or the kind
    // is none of these.
    static long long playingSeconds(const char* path, const char* kind);

    // True when `path` is a WAV file of 16-bit stereo at 44100 Hz, which goes
    // onto a CD unchanged; any failure of the header check means "convert".
    static bool isCDAudioWav(const char* path);
};
