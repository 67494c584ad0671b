// The converter that decodes with ogg123, for Ogg Vorbis data.
#pragma once

#include <memory>

#include "audio/AudioToWAV.h"

class OggToWAV : public AudioToWAV {
public:
    // Starts the decoder from the current configuration (`ogg123Path`); throws the
    // configuration lookup failures and those of starting it.
    OggToWAV();
    // The decoder's command line, not started.
    static std::unique_ptr<Process> decoderCommand();
};
