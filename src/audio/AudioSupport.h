// The audio conversion as sessions use it: one converter per audio track
// (AudioToWAV through AudioTrackWriter) and the header checks, installed at
// start-up into the protocol layer's AudioConversion seam together with the
// playing times of the export directory's listings.
#pragma once

#include <memory>
#include <string>

#include "protocol/AudioConversion.h"

class AudioSupport : public AudioConversion {
public:
    // Installs the one conversion object and the playing-time probe. Called
    // once at start-up before connections are served.
    static void install();

    std::unique_ptr<Track> startTrack(const std::string& type) const override;
    bool isCDAudioWav(const std::string& path) const override;
};
