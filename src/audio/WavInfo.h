// What the header of a WAV file tells: enough to give its playing time and to
// decide whether it can go onto an audio CD as it is.
#pragma once

struct WavInfo {
    int format = 0;
    int channels = 0;
    int sampleRate = 0;
    int byteRate = 0;
    int blockAlign = 0;
    // The 32-bit data size of the header, read unsigned.
    long long dataSize = 0;

    // Whole seconds: data size / byte rate; 0 without a byte rate.
    long long playingSeconds() const;
    // 16-bit stereo at 44100 Hz: usable on a CD without conversion.
    bool isCDFormat() const;
};

// Reads the first 44 bytes of `path`. Throws "Cannot open " and the path,
// "is not a WAV" (short, no "RIFF" or no "WAVE") or "has an invalid format"
// (not PCM).
WavInfo readWavHeader(const char* path);
