#include "audio/AudioSupport.h"

#include <algorithm>
#include <climits>

#include "audio/AudioFiles.h"
#include "audio/AudioToWAV.h"
#include "audio/AudioTrackWriter.h"
#include "audio/TrackSink.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "protocol/ExportDirectory.h"

namespace {

// The converter announces its input as an int; larger uploads go in pieces.
constexpr long long kLargestPiece = INT_MAX / 2;

// The session's accounted write as the converter code sees it.
class SessionSink : public TrackSink {
public:
    explicit SessionSink(AudioConversion::TrackWrite& write) : target(write) {}
    void write(const char* bytes, int count, int fd) override { target.write(bytes, count, fd); }

private:
    AudioConversion::TrackWrite& target;
};

class ConvertedTrack : public AudioConversion::Track {
public:
    explicit ConvertedTrack(std::unique_ptr<AudioToWAV> converter)
        : converter(std::move(converter)) {}

    void addData(InputStream& source, long long count, const std::string& trackPath,
                 AudioConversion::TrackWrite& write) override {
        SessionSink sink(write);
        long long left = count;
        try {
            while (left > 0) {
                const int piece = static_cast<int>(std::min(left, kLargestPiece));
                left -= piece;
                AudioTrackWriter::addTrackData(*converter, source, piece, trackPath.c_str(), sink);
            }
        } catch (Exception*) {
            // A failing track write leaves announced bytes unread; they and
            // the pieces not yet begun are read away.
            converter->discardAnnounced();
            source.skip(left);
            converter->setSource(nullptr);
            throw;
        }
        // The source (a linked file) may go once this returns.
        converter->setSource(nullptr);
    }

    std::string close(const std::string& trackPath, AudioConversion::TrackWrite& write) override {
        SessionSink sink(write);
        return AudioTrackWriter::closeAudioTrack(converter, trackPath.c_str(), sink);
    }

private:
    std::unique_ptr<AudioToWAV> converter;
};

int playingTime(const std::string& path, const char* kind) {
    return static_cast<int>(AudioFiles::playingSeconds(path.c_str(), kind));
}

}  // namespace

void AudioSupport::install() {
    static const AudioSupport conversion;
    AudioConversion::install(&conversion);
    ExportDirectory::setPlayingTime(&playingTime);
}

std::unique_ptr<AudioConversion::Track> AudioSupport::startTrack(const std::string& type) const {
    std::unique_ptr<AudioToWAV> converter = AudioToWAV::forType(type.c_str());
    if (!converter)
        throw new Exception("error in command");
    return std::make_unique<ConvertedTrack>(std::move(converter));
}

bool AudioSupport::isCDAudioWav(const std::string& path) const {
    return AudioFiles::isCDAudioWav(path.c_str());
}
