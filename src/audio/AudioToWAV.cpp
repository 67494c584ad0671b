#include "audio/AudioToWAV.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "audio/MP3ToWAV.h"
#include "audio/OggToWAV.h"
#include "audio/WAVToWAV.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/PollWait.h"

namespace {

// Lowest byte first, as WAV stores numbers: 176400 (0x2B110) becomes 10 B1 02 00.
void putLittle32(unsigned char* at, unsigned long value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void putLittle16(unsigned char* at, unsigned value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

}  // namespace

bool AudioToWAV::isAudioType(const char* type) {
    return strcasecmp(type, "wav") == 0 || strcasecmp(type, "mp3") == 0 ||
           strcasecmp(type, "ogg") == 0;
}

std::unique_ptr<AudioToWAV> AudioToWAV::forType(const char* type) {
    if (strcasecmp(type, "wav") == 0)
        return std::make_unique<WAVToWAV>();
    if (strcasecmp(type, "mp3") == 0)
        return std::make_unique<MP3ToWAV>();
    if (strcasecmp(type, "ogg") == 0)
        return std::make_unique<OggToWAV>();
    return nullptr;
}

AudioToWAV::AudioToWAV(std::unique_ptr<Process> process, std::unique_ptr<Process> second)
    : decoder(std::move(process)), resampler(std::move(second)) {
    decoder->start(nullptr, true);
    if (resampler) {
        resampler->setInput(decoder->releaseOutput());
        resampler->start(nullptr, true);
    }
}

AudioToWAV::~AudioToWAV() {
    // A decoder that catches SIGTERM (sox does) acts on it only between two
    // writes, so it must not stay blocked on a full output pipe: its input is
    // closed and its output read away until it ends. One that does not end in
    // time is killed when the process object goes.
    if (decoder->getPid() <= 0 || decoderReaped)
        return;
    decoder->closeInput();
    kill(decoder->getPid(), SIGTERM);
    if (resampler && resampler->getPid() > 0)
        kill(resampler->getPid(), SIGTERM);
    if (drainUntilEnd()) {
        decoder->terminate();
        if (resampler)
            resampler->terminate();
    }
}

void AudioToWAV::waitForIO() {
    if (!resampler) {
        decoder->waitForIO();
        return;
    }
    pollfd entries[2];
    nfds_t n = 0;
    if (resampler->outputFd() >= 0)
        entries[n++] = {resampler->outputFd(), POLLIN, 0};
    if (decoder->inputFd() >= 0)
        entries[n++] = {decoder->inputFd(), POLLOUT, 0};
    if (n == 0)
        return;
    while (poll(entries, n, -1) < 0 && errno == EINTR) {
    }
}

bool AudioToWAV::drainUntilEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    char discard[kBufferSize];
    Process& output = outputStage();
    for (;;) {
        ssize_t n = output.readOutput(discard, sizeof discard);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return true;
        if (n > 0)
            continue;
        if (PollWait::until(output.outputFd(), POLLIN, deadline) == PollWait::Result::TimedOut)
            return false;
    }
}

int AudioToWAV::decoderResult() {
    if (pumpState != DecoderOutputEnded)
        return -1;
    decoderReaped = true;
    return decoder->getResult();
}

void AudioToWAV::setSource(InputStream* stream) {
    source = stream;
}

void AudioToWAV::announce(int count) {
    if (count > 0)
        announced += count;
}

void AudioToWAV::finishInput() {
    // A decoder whose output has already ended keeps that state, so nextChunk still takes its
    // ending path.
    if (pumpState == Running)
        pumpState = InputComplete;
}

void AudioToWAV::pullOutput() {
    waitForIO();
    Process& stage = outputStage();
    if (outputFill >= kBufferSize || stage.outputFd() < 0)
        return;
    ssize_t n =
        stage.readOutput(output + outputFill, static_cast<size_t>(kBufferSize - outputFill));
    if (n > 0) {
        outputFill += static_cast<int>(n);
        pcmTotal += n;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        pumpState = DecoderOutputEnded;
    }
}

void AudioToWAV::discardAnnounced() {
    if (source != nullptr && announced > 0)
        source->skip(announced);
    announced = 0;
}

void AudioToWAV::refillInput() {
    // The buffer is refilled from its start, so unwritten input has to go out first. A short read
    // is fine, because announced falls by what really came.
    if (inputWritten < inputFill || announced <= 0)
        return;
    int n = source == nullptr ? 0 : source->read(input, 0, std::min(announced, kBufferSize));
    if (n <= 0) {
        // The rest will never come; the track can still be closed.
        announced = 0;
        throw new Exception("unexpected end of inStream");
    }
    inputFill = n;
    inputWritten = 0;
    announced -= n;
}

void AudioToWAV::pushInput() {
    if (inputWritten >= inputFill || decoder->inputFd() < 0)
        return;
    // The decoder may take just a part; inputWritten remembers how far it got. On a full pipe
    // nothing moves and the next round of nextChunk tries again.
    ssize_t n =
        decoder->writeInput(input + inputWritten, static_cast<size_t>(inputFill - inputWritten));
    if (n > 0)
        inputWritten += static_cast<int>(n);
    else if (n < 0 && errno == EPIPE)
        // The decoder stopped reading; waiting on its input would only spin
        // until its output ends.
        decoder->closeInput();
}

AudioToWAV::Chunk AudioToWAV::nextChunk() {
    for (;;) {
        pullOutput();
        if (pumpState == DecoderOutputEnded) {
            // The regular end: everything fed has been taken. The partly filled buffer goes out
            // now, and a further call finds it empty and returns the length 0 that ends the
            // caller's loop.
            if (announced == 0 && inputWritten >= inputFill) {
                Chunk last{output, outputFill};
                outputFill = 0;
                return last;
            }
            discardAnnounced();
            // What the decoder never took is lost; the track keeps what was
            // converted and can still be closed.
            inputWritten = inputFill;
            throw new Exception("unexpected end of converter");
        }
        if (outputFill >= kBufferSize) {
            // Resets the fill count alone; the bytes stay in place until the next pullOutput
            // overwrites them.
            outputFill = 0;
            return Chunk{output, kBufferSize};
        }
        if (announced == 0) {
            // This upload is used up. Output short of a full block and input not yet written stay
            // in the buffers and move on with the next upload or the close.
            if (pumpState == Running)
                return Chunk{output, 0};
            if (pumpState == InputComplete && inputWritten >= inputFill) {
                // End of input makes the decoder give out its last samples; the loop keeps pulling
                // until its output ends too.
                decoder->closeInput();
                pumpState = DecoderInputClosed;
            }
        }
        refillInput();
        pushInput();
    }
}

void AudioToWAV::fillHeader(unsigned char* header, long long pcmBytes) {
    const auto count = static_cast<unsigned long>(pcmBytes);
    memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8 bytes, so 44 - 8 = 36 header bytes count. One second of
    // audio, 176400 bytes, gives 176436 here.
    putLittle32(header + 4, count + 36);
    memcpy(header + 8, "WAVE", 4);
    memcpy(header + 12, "fmt ", 4);
    putLittle32(header + 16, 16);
    putLittle16(header + 20, 1);
    putLittle16(header + 22, 2);
    putLittle32(header + 24, 44100);
    // 44100 frames of 4 bytes each (2 channels of 2 bytes).
    putLittle32(header + 28, 176400);
    putLittle16(header + 32, 4);
    putLittle16(header + 34, 16);
    memcpy(header + 36, "data", 4);
    putLittle32(header + 40, count);
}

bool AudioToWAV::writeHeader(FILE* file) const {
    unsigned char header[kHeaderSize];
    fillHeader(header, pcmTotal);
    if (fseek(file, 0, SEEK_SET) != 0)
        return false;
    const bool written = fwrite(header, 1, sizeof header, file) == sizeof header;
    // The flush comes first in the test so that it runs even after a short write; buffered bytes
    // may fail to reach the file only here.
    return fflush(file) == 0 && written;
}
