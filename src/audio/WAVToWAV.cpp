#include "audio/WAVToWAV.h"

#include "config/Config.h"

WAVToWAV::WAVToWAV() : AudioToWAV(decoderCommand()) {}

std::unique_ptr<Process> WAVToWAV::decoderCommand() {
    auto config = Config::current();
    auto sox = std::make_unique<Process>(config->active().soxPath().cstr());
    // sox 14.4 knows no "-w"; "-b 16" asks for the same 16-bit samples. The
    // dither sox adds when it changes the rate is random unless "-R" makes it
    // repeatable: the same upload then always gives the same track.
    for (const char* arg :
         {"-R", "-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-c", "2", "-"})
        sox->addArg("%s", arg);
    return sox;
}
