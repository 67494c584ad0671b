// The converter that decodes with sox, for WAV data.
#pragma once

#include <memory>

#include "audio/AudioToWAV.h"

class WAVToWAV : public AudioToWAV {
public:
    // Starts the decoder from the current configuration (`soxPath`); throws the
    // configuration lookup failures and those of starting it.
    WAVToWAV();
    // The decoder's command line, not started.
    static std::unique_ptr<Process> decoderCommand();
};
