// How a session turns audio tracks into CD audio. The converters and their
// decoders live in the audio layer above this one; start-up installs them
// here (install), and until then a session refuses audio tracks with "no
// audio CD support".
#pragma once

#include <atomic>
#include <memory>
#include <string>

class InputStream;

class AudioConversion {
public:
    // The session's accounted write (size limit, store quota, disk errors):
    // appends `count` bytes to the open track file `fd`, all or none.
    class TrackWrite {
    public:
        virtual ~TrackWrite();
        virtual void write(const char* bytes, int count, int fd) = 0;
    };

    // The converter of one audio track, from the making of the track until
    // it is closed. Destroying it stops its decoder.
    class Track {
    public:
        virtual ~Track();
        // Feeds `count` bytes of `source` through the decoder and appends
        // what comes out to the file `trackPath`. When it returns or throws,
        // all `count` bytes have been read from the source (or the source
        // has ended), so a connection stays in step with its commands.
        virtual void addData(InputStream& source, long long count, const std::string& trackPath,
                             TrackWrite& write) = 0;
        // Ends the track: the rest of the decoder's output appended and the
        // WAV header written at the start of `trackPath`; the decoder stops.
        // Returns why the track is incomplete when the decoder failed (it
        // exited with a status other than 0 or was killed), else "".
        virtual std::string close(const std::string& trackPath, TrackWrite& write) = 0;
    };

    virtual ~AudioConversion();

    // The converter of a new track of `type` ("wav", "mp3" or "ogg", any
    // case) with its decoder started; throws the configuration lookup
    // failures and those of starting the decoder.
    virtual std::unique_ptr<Track> startTrack(const std::string& type) const = 0;
    // True when the file at `path` is a WAV file in CD format, which goes
    // onto a disc unchanged.
    virtual bool isCDAudioWav(const std::string& path) const = 0;

    // The conversion start-up installed, or null. Not owned: it lives as long
    // as the process. Installed before connections start.
    static const AudioConversion* installed();
    static void install(const AudioConversion* conversion);

private:
    static std::atomic<const AudioConversion*> current;
};
