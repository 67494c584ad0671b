/*
 * Keeps one process-wide conversion in an atomic pointer, which install() stores and installed()
 * loads, so readers need no lock.
 */
#include "protocol/AudioConversion.h"

std::atomic<const AudioConversion*> AudioConversion::current{nullptr};

AudioConversion::TrackWrite::~TrackWrite() = default;
AudioConversion::Track::~Track() = default;
AudioConversion::~AudioConversion() = default;

const AudioConversion* AudioConversion::installed() {
    return current.load();
}

void AudioConversion::install(const AudioConversion* conversion) {
    current.store(conversion);
}
