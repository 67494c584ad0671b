#include "audio/AudioTrackWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "audio/AudioToWAV.h"
#include "audio/TrackSink.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Process.h"

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The track file opened for writing without following a link: a track
// linked to a file of the server is never written to.
File openTrack(const char* trackPath, int flags, const char* mode) {
    const int fd = open(trackPath, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return File(nullptr, fclose);
    File file(fdopen(fd, mode), fclose);
    if (!file)
        close(fd);
    return file;
}

}  // namespace

void AudioTrackWriter::drain(AudioToWAV& converter, int fd, TrackSink& sink) {
    for (AudioToWAV::Chunk chunk = converter.nextChunk(); chunk.length > 0;
         chunk = converter.nextChunk())
        sink.write(chunk.data, chunk.length, fd);
}

void AudioTrackWriter::addTrackData(AudioToWAV& converter, InputStream& source, int count,
                                    const char* trackPath, TrackSink& sink) {
    File file = openTrack(trackPath, O_WRONLY | O_CREAT | O_APPEND, "ab");
    if (!file) {
        source.skip(count);
        throw new Exception("cannot store track");
    }
    converter.setSource(&source);
    converter.announce(count);
    drain(converter, fileno(file.get()), sink);
}

std::string AudioTrackWriter::closeAudioTrack(std::unique_ptr<AudioToWAV>& converter,
                                              const char* trackPath, TrackSink& sink) {
    Log& log = Log::instance();
    log.debug("audioToWAV", "Session::closeAudioTrack()");
    if (!converter) {
        log.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return "";
    }
    // Destroyed on every way out, which stops the decoder.
    std::unique_ptr<AudioToWAV> ending = std::move(converter);
    ending->finishInput();
    File file = openTrack(trackPath, O_RDWR, "r+b");
    int result = 0;
    if (file) {
        fseek(file.get(), 0, SEEK_END);
        drain(*ending, fileno(file.get()), sink);
        ending->writeHeader(file.get());
        // The decoder feeds the track: one that was killed or gave up has
        // left it short, however well the pipe ended.
        result = ending->decoderResult();
    }
    const std::string decoder = ending->decoderProcess().program();
    ending.reset();
    log.debug("audioToWAV", "Session::closeAudioTrack() end");
    if (result <= 0)
        return "";
    log.logf(1, "result of %s = %d", decoder.c_str(), result);
    return failureText(decoder, result);
}

std::string AudioTrackWriter::failureText(const std::string& decoder, int result) {
    const size_t slash = decoder.rfind('/');
    const std::string name = slash == std::string::npos ? decoder : decoder.substr(slash + 1);
    return "can't convert audio track (" + name + " " + Process::describeResult(result) + ")";
}
