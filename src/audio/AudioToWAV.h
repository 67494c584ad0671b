// Converts one audio track into CD audio (16-bit stereo PCM at 44100 Hz) by
// pumping its data through an outside decoder while it arrives. The decoder's
// raw output follows 44 bytes reserved for the WAV header, which writeHeader
// fills in when the track is closed. The subclasses differ only in the decoder
// they start.
//
// The pump never blocks on a full pipe: it waits until the decoder can take
// input or has output, and reads and writes without blocking, so a decoder
// that produces output while its input is still being written cannot
// deadlock against us. Only the source is read blocking.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>

#include "foundation/Process.h"

class InputStream;

class AudioToWAV {
public:
    static constexpr int kBufferSize = 4096;
    static constexpr int kHeaderSize = 44;

    enum State { Running = 0, InputComplete = 1, DecoderInputClosed = 2, DecoderOutputEnded = 3 };

    // One block of output, pointing into the converter's buffer; valid until
    // the next call. A length of 0: nothing more now (after finishInput: at all).
    struct Chunk {
        const char* data;
        int length;
    };

    // True for the track types converted here ("wav", "mp3", "ogg", any case).
    static bool isAudioType(const char* type);
    // The converter for `type` with its decoder started, reading the
    // decoder's command line from the current configuration; null for a type
    // that is not audio. Throws the configuration lookup failures and those
    // of starting the decoder.
    static std::unique_ptr<AudioToWAV> forType(const char* type);

    // Stops the decoder (SIGTERM, then SIGKILL when it does not end within
    // kStopTimeout) and disposes of it.
    virtual ~AudioToWAV();
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;

    // The stream the announced bytes are read from (not owned; the
    // connection, or a file for linked tracks).
    void setSource(InputStream* source);
    // The source will deliver `count` more bytes.
    void announce(int count);
    // No further bytes will be announced.
    void finishInput();

    // Pumps data through the decoder and returns the next block of output.
    // Throws "unexpected end of inStream" when the source ends before the
    // announced bytes, and "unexpected end of converter" when the decoder ends
    // while data is still to be fed; in that case the rest of the announced
    // bytes have been read and discarded first, so the source stays in step.
    Chunk nextChunk();
    // Reads and discards from the source what is still announced, so that a
    // failure elsewhere (the track write) leaves the source in step.
    void discardAnnounced();

    // Writes the 44-byte WAV header with the PCM byte count so far at the
    // start of `file` and flushes. False when that fails.
    bool writeHeader(FILE* file) const;
    // The 44-byte header for `pcmBytes` bytes of CD audio.
    static void fillHeader(unsigned char* header, long long pcmBytes);

    // Once the decoder's output has ended: waits for the decoder to exit
    // and returns its result (Process::getResult); -1 while it still runs
    // its output. A result other than 0 means the track may be cut short.
    int decoderResult();

    int state() const { return pumpState; }
    long long pcmBytes() const { return pcmTotal; }
    int bytesAnnounced() const { return announced; }
    const Process& decoderProcess() const { return *decoder; }
    // The second stage that brings the decoder's output into CD form; null
    // when the decoder gives that form itself.
    const Process* resamplerProcess() const { return resampler.get(); }

protected:
    // Takes the decoder over (not started yet) and starts it: no working
    // directory, its standard error on a pipe of its own. With a resampler,
    // the decoder's output goes into it and the track is what it gives.
    explicit AudioToWAV(std::unique_ptr<Process> decoder,
                        std::unique_ptr<Process> resampler = nullptr);

private:
    // Waits for the decoder and moves what it gives into the output buffer.
    void pullOutput();
    // Refills the input buffer from the source once it has all gone out.
    void refillInput();
    // One write of the unwritten part of the input buffer to the decoder.
    void pushInput();
    // Reads the decoder's output away until it ends (true) or kStopTimeout passes.
    bool drainUntilEnd();
    // The process whose standard output is the track: the resampler, if any.
    Process& outputStage() { return resampler ? *resampler : *decoder; }
    // Blocks until the track's data can be read or the decoder takes input.
    void waitForIO();

    // How long a decoder asked to stop may take before it is killed.
    static constexpr std::chrono::milliseconds kStopTimeout{2000};

    InputStream* source = nullptr;
    std::unique_ptr<Process> decoder;
    std::unique_ptr<Process> resampler;
    int announced = 0;
    char input[kBufferSize];
    int inputFill = 0;
    int inputWritten = 0;
    char output[kBufferSize] = {};
    int outputFill = kHeaderSize;
    long long pcmTotal = 0;
    int pumpState = Running;
    // The decoder was waited for; nothing may signal its pid any more.
    bool decoderReaped = false;
};
