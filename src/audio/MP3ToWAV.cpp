/*
 * Builds the mpg123 command from one snapshot of the current configuration and hands it to the
 * AudioToWAV base.
 */
#include "audio/MP3ToWAV.h"

#include "config/Config.h"

MP3ToWAV::MP3ToWAV() : AudioToWAV(decoderCommand()) {}

std::unique_ptr<Process> MP3ToWAV::decoderCommand() {
    auto config = Config::current();
    auto mpg123 = std::make_unique<Process>(config->active().mpg123Path().cstr());
    mpg123->addArgs(config->active().mpg123Args().cstr());
    return mpg123;
}
