// What the first frame header of an MP3 file tells: enough to give its
// playing time (file size / bytes per second, a constant bitrate assumed).
#pragma once

struct Mp3Info {
    int channels = 0;
    int sampleRate = 0;
    int bytesPerSecond = 0;
    long long fileSize = 0;
    // Where the frame header starts.
    long long offset = 0;
    // 1 for MPEG-1, 2 for MPEG-2 (and 2.5).
    int version = 0;
    // 1, 2, 3, or 0 for the reserved value.
    int layer = 0;
    // kbit/s; 1 for the free format, 0 for the reserved layer (no table
    // defines it, so such a file has no known playing time).
    int bitrate = 0;

    // Whole seconds: file size / bytes per second; 0 without a byte rate.
    long long playingSeconds() const;
};

// Scans `path` for the first frame header (0xFF, a byte of 0xF0 or above, a
// bitrate index below 15). Throws "Cannot open " and the path, or
// "is not a MP3" when the file ends first.
Mp3Info readMp3Header(const char* path);
