// The converter that decodes with ogg123, for Ogg Vorbis data, and brings
// the result to CD form with sox.
#pragma once

#include <memory>

#include "audio/AudioToWAV.h"

class OggToWAV : public AudioToWAV {
public:
    // Starts the decoder and sox from the current configuration (`ogg123Path`,
    // `soxPath`); throws the configuration lookup failures and those of
    // starting them.
    OggToWAV();
    // The decoder's command line, not started.
    static std::unique_ptr<Process> decoderCommand();
};
