#include "audio/OggToWAV.h"

#include "audio/WAVToWAV.h"
#include "config/Config.h"

// ogg123 decodes at the stream's own rate and channel count, which a CD
// track need not have: it writes a WAV stream, and sox makes CD audio of it
// as it does of an uploaded WAV file.
OggToWAV::OggToWAV() : AudioToWAV(decoderCommand(), WAVToWAV::decoderCommand()) {}

std::unique_ptr<Process> OggToWAV::decoderCommand() {
    auto config = Config::current();
    auto ogg123 = std::make_unique<Process>(config->active().ogg123Path().cstr());
    for (const char* arg : {"-d", "wav", "-f", "-", "-q", "-"})
        ogg123->addArg("%s", arg);
    return ogg123;
}
