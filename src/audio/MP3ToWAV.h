// The converter that decodes MP3 data with mpg123 and the words of mpg123Args.
#pragma once

#include <memory>

#include "audio/AudioToWAV.h"

class MP3ToWAV : public AudioToWAV {
public:
    // Starts the decoder from the current configuration (`mpg123Path`,
    // `mpg123Args`); throws the configuration lookup failures and those of
    // starting it.
    MP3ToWAV();
    // The decoder's command line, not started.
    static std::unique_ptr<Process> decoderCommand();
};
