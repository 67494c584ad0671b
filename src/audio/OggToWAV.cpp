/*
 * Builds the ogg123 process: the "-" after "-f" sends raw samples to standard output, the last "-"
 * reads standard input.
 */
#include "audio/OggToWAV.h"

#include "config/Config.h"

OggToWAV::OggToWAV() : AudioToWAV(decoderCommand()) {}

std::unique_ptr<Process> OggToWAV::decoderCommand() {
    auto config = Config::current();
    auto ogg123 = std::make_unique<Process>(config->getActiveValue("ogg123Path").cstr());
    for (const char* arg : {"-d", "raw", "-f", "-", "-q", "-"})
        ogg123->addArg("%s", arg);
    return ogg123;
}
