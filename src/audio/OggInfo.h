// What an Ogg Vorbis file tells about itself: the identification header near
// its start and the granule position (the length in samples) of its last
// page.
#pragma once

#include <cstdint>

struct OggInfo {
    int channels = 0;
    int sampleRate = 0;
    long long fileSize = 0;
    // Of the last beginning- or end-of-stream page found near the end; 0 when none.
    int64_t granulePosition = 0;
    int vorbisVersion = 0;

    // Whole seconds: granule position / sample rate; 0 without a sample rate.
    long long playingSeconds() const;
};

// Reads the identification header and then looks through the last 16384
// bytes for Ogg pages. Throws "Cannot open " and the path, "no Vorbis
// identification header" or "unknown vorbis_version " and the version.
OggInfo readOggHeader(const char* path);
