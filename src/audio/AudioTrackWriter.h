// The session's steps that move an audio track through its converter into
// the track file: each upload's data, and the end of the track with its WAV
// header. Every byte goes through the session's accounted write (TrackSink).
#pragma once

#include <memory>

class AudioToWAV;
class InputStream;
class TrackSink;

class AudioTrackWriter {
public:
    // Feeds `count` bytes of `source` through `converter` and appends what
    // comes out to `trackPath` (opened for appending). When the file cannot
    // be opened the bytes are read and discarded and "cannot store track" is
    // thrown; the converter's failures pass through.
    static void addTrackData(AudioToWAV& converter, InputStream& source, int count,
                             const char* trackPath, TrackSink& sink);

    // Ends the current audio track: no more input, the rest of the decoder's
    // output appended, the header written, the converter destroyed (its
    // decoder stopped) and `converter` left empty, also when a failure
    // (from the sink or the converter) is thrown on; such a track keeps no
    // header. A track file that cannot be opened is left as it is. Without a
    // converter only a line is logged.
    static void closeAudioTrack(std::unique_ptr<AudioToWAV>& converter, const char* trackPath,
                                TrackSink& sink);

private:
    // nextChunk until it gives nothing, every block to `sink` for `fd`.
    static void drain(AudioToWAV& converter, int fd, TrackSink& sink);
};
