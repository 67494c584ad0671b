// The session's steps that move an audio track through its converter into
// the track file: each upload's data, and the end of the track with its WAV
// header. Every byte goes through the session's accounted write (TrackSink).
#pragma once

#include <memory>
#include <string>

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
    // converter only a line is logged. Returns failureText when the decoder
    // exited with a status other than 0 or by a signal (the track keeps its
    // header, but may be cut short), else "".
    static std::string closeAudioTrack(std::unique_ptr<AudioToWAV>& converter,
                                       const char* trackPath, TrackSink& sink);
    // "can't convert audio track (sox killed by signal 9)" for the decoder
    // program `decoder` and its result.
    static std::string failureText(const std::string& decoder, int result);

private:
    // nextChunk until it gives nothing, every block to `sink` for `fd`.
    static void drain(AudioToWAV& converter, int fd, TrackSink& sink);
};
