// The header checks of WAV, MP3 and Ogg Vorbis files and the playing times
// and linking decisions made from them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/AudioFiles.h"
#include "audio/Mp3Info.h"
#include "audio/OggInfo.h"
#include "audio/WavInfo.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"

namespace {

// Lowest byte first, as WAV and Ogg store numbers: le(44100, 4) gives 44 AC 00 00 in hex. Bits
// beyond the requested bytes are dropped.
std::string le(unsigned long long value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// Builds the 44 bytes of a header with no samples after it, whatever dataSize claims. Bits per
// sample follow from the block size, so 4 bytes over 2 channels give 4 * 8 / 2 = 16, and zero
// channels are divided as one. For a data size of 0xFFFFFFF0 the RIFF size no longer fits 4 bytes
// and wraps to 20.
std::string wavHeader(int format, int channels, int rate, int byteRate, int blockAlign,
                      unsigned long dataSize, const char* wave = "WAVE") {
    return "RIFF" + le(dataSize + 36, 4) + wave + "fmt " + le(16, 4) + le(format, 2) +
           le(channels, 2) + le(rate, 4) + le(byteRate, 4) + le(blockAlign, 2) +
           le(blockAlign * 8 / (channels ? channels : 1), 2) + "data" + le(dataSize, 4);
}

class HeaderChecks : public ::testing::Test {
protected:
    // Cases in a loop reuse one name, so a returned path holds the content of the latest call with
    // that name.
    std::string file(const std::string& name, const std::string& content) {
        std::string path = dir / name;
        testsupport::writeFile(path, content);
        return path;
    }
    testsupport::TempDir dir;
};

TEST_F(HeaderChecks, WavHeaders) {
    // Rows that expect an error stop after the error text, and the defaults then say that the file
    // is not in CD format.
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
        int channels = 0, rate = 0, byteRate = 0, blockAlign = 0;
        long long dataSize = 0, seconds = 0;
        bool cdFormat = false;
    };
    const std::string cd = wavHeader(1, 2, 44100, 176400, 4, 1764000);
    // Seconds are data size over byte rate, rounded down: 1764000 / 176400 = 10, and 0xFFFFFFF0 /
    // 176400 = 24347. A byte rate of 0 gives 0 seconds instead of a division by zero, and that row
    // still counts as CD format, so the byte rate plays no part in that decision. The sizes come
    // from the header, as the files hold few or no samples.
    const Case cases[] = {
        {"CD format", cd, "", 2, 44100, 176400, 4, 1764000, 10, true},
        {"no data beyond the header needed", cd + std::string(100, 'x'), "", 2, 44100, 176400, 4,
         1764000, 10, true},
        {"48000 Hz", wavHeader(1, 2, 48000, 192000, 4, 1920000), "", 2, 48000, 192000, 4, 1920000,
         10, false},
        {"mono", wavHeader(1, 1, 44100, 88200, 2, 882000), "", 1, 44100, 88200, 2, 882000, 10,
         false},
        {"8 bit stereo", wavHeader(1, 2, 44100, 88200, 2, 882000), "", 2, 44100, 88200, 2, 882000,
         10, false},
        {"no byte rate", wavHeader(1, 2, 44100, 0, 4, 1764000), "", 2, 44100, 0, 4, 1764000, 0,
         true},
        {"data size above 2 GB", wavHeader(1, 2, 44100, 176400, 4, 0xFFFFFFF0UL), "", 2, 44100,
         176400, 4, 0xFFFFFFF0LL, 24347, true},
        {"40 bytes", cd.substr(0, 40), "is not a WAV"},
        {"43 bytes", cd.substr(0, 43), "is not a WAV"},
        {"empty", "", "is not a WAV"},
        {"AVI", wavHeader(1, 2, 44100, 176400, 4, 1764000, "AVI "), "is not a WAV"},
        {"RIFX", "RIFX" + cd.substr(4), "is not a WAV"},
        {"float", wavHeader(3, 2, 44100, 352800, 8, 1764000), "has an invalid format"},
        {"format 0", wavHeader(0, 2, 44100, 176400, 4, 1764000), "has an invalid format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("t.wav", c.bytes);
        // Checked ahead of the error branch because the answer for a bad header must be a plain
        // false, not an exception.
        EXPECT_EQ(AudioFiles::isCDAudioWav(path.c_str()), c.cdFormat);
        if (!c.error.empty()) {
            EXPECT_EQ(testsupport::thrownMessage([&] { readWavHeader(path.c_str()); }), c.error);
            // The listing hides the read error behind a playing time of 0, so one bad file does
            // not spoil a whole listing.
            EXPECT_EQ(AudioFiles::listingText(path.c_str(), "t.wav"), " WAV 0");
            continue;
        }
        WavInfo info = readWavHeader(path.c_str());
        EXPECT_EQ(info.format, 1);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.byteRate, c.byteRate);
        EXPECT_EQ(info.blockAlign, c.blockAlign);
        EXPECT_EQ(info.dataSize, c.dataSize);
        EXPECT_EQ(info.playingSeconds(), c.seconds);
        EXPECT_EQ(info.isCDFormat(), c.cdFormat);
        // The upper-case ending here and the lower-case one above must both be recognised as WAV.
        EXPECT_EQ(AudioFiles::listingText(path.c_str(), "t.WAV"),
                  " WAV " + std::to_string(c.seconds));
    }
}

TEST_F(HeaderChecks, Mp3Headers) {
    // The numbers are the decoded fields of the first valid frame header. An offset above 0 means
    // that bytes before it had to be passed over.
    struct Case {
        const char* what;
        std::string bytes;
        size_t fileSize;  // padded with zero bytes to this size
        std::string error;
        long long offset = 0;
        int version = 0, layer = 0, bitrate = 0, rate = 0, channels = 0, bytesPerSecond = 0;
        long long seconds = 0;
    };
    // Bytes per second are the bitrate times 1000 / 8, so 128 kbit/s gives 16000 and a file of
    // 1600000 bytes plays 100 seconds. In the second row FF 12 lacks the sync bits and FF FB F0
    // has an invalid bitrate index, so the frame starts at offset 7. Its time is 80000 / 8000 =
    // 10, taken from the whole file size: without the 7 leading bytes it would round down to 9.
    // Reserved values are reported as -1 or 0 and are not errors.
    const Case cases[] = {
        {"MPEG-1 Layer III 128 kbit/s", "\xFF\xFB\x90\x64", 1600000, "", 0, 1, 3, 128, 44100, 2,
         16000, 100},
        {"false syncs before an MPEG-2 mono frame", "xy\xFF\x12\xFF\xFB\xF0\xFF\xF3\x84\xC4", 80000,
         "", 7, 2, 3, 64, 24000, 1, 8000, 10},
        {"Layer I 448 kbit/s at 32000 Hz", "\xFF\xFF\xE8\x00", 56000, "", 0, 1, 1, 448, 32000, 2,
         56000, 1},
        {"Layer II 32 kbit/s", std::string("\xFF\xFD\x10\x00", 4), 40000, "", 0, 1, 2, 32, 44100, 2,
         4000, 10},
        {"MPEG-2 Layer I 256 kbit/s", "\xFF\xF7\xE0\xC0", 320000, "", 0, 2, 1, 256, 22050, 1, 32000,
         10},
        {"MPEG-2 Layer II 160 kbit/s at 16000 Hz", "\xFF\xF5\xE8\x00", 200000, "", 0, 2, 2, 160,
         16000, 2, 20000, 10},
        {"free format counts 1 kbit/s", std::string("\xFF\xFB\x00\x00", 4), 1250, "", 0, 1, 3, 1,
         44100, 2, 125, 10},
        {"reserved sample rate", "\xFF\xFB\x9C\x00", 1000, "", 0, 1, 3, 128, -1, 2, 16000, 0},
        {"reserved layer has no bitrate", "\xFF\xF9\x90\x00", 1600000, "", 0, 1, 0, 0, 44100, 2, 0,
         0},
        {"no 0xFF byte", std::string(1000, 'a'), 0, "is not a MP3"},
        {"only false syncs", "\xFF\x10\xFF\xFB\xF4", 0, "is not a MP3"},
        {"ends inside the header", "abc\xFF\xFB\x90", 0, "is not a MP3"},
        {"empty", "", 0, "is not a MP3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = c.bytes;
        // The padding also completes some headers: a string made from a literal stops at its first
        // zero byte, so "\xFF\xFF\xE8\x00" arrives here with three bytes and gets its fourth from
        // the resize. Rows with size 0 stay as short as they are.
        if (bytes.size() < c.fileSize)
            bytes.resize(c.fileSize, '\0');
        const std::string path = file("t.mp3", bytes);
        if (!c.error.empty()) {
            EXPECT_EQ(testsupport::thrownMessage([&] { readMp3Header(path.c_str()); }), c.error);
            EXPECT_EQ(AudioFiles::listingText(path.c_str(), "t.mp3"), " MP3 0");
            continue;
        }
        Mp3Info info = readMp3Header(path.c_str());
        EXPECT_EQ(info.offset, c.offset);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.layer, c.layer);
        EXPECT_EQ(info.bitrate, c.bitrate);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.bytesPerSecond, c.bytesPerSecond);
        // Compared with the padded content, not with the bytes in the table.
        EXPECT_EQ(info.fileSize, static_cast<long long>(bytes.size()));
        EXPECT_EQ(info.playingSeconds(), c.seconds);
        EXPECT_EQ(AudioFiles::listingText(path.c_str(), "t.MP3"),
                  " MP3 " + std::to_string(c.seconds));
    }
}

// An Ogg page header as far as the check reads it: capture pattern, version
// 0, header type and granule position, then the rest of a page.
std::string page(int headerType, unsigned long long granule, const std::string& body = "") {
    // The explicit length keeps the version byte, a zero that would otherwise end the literal.
    // Capture pattern and version, type and granule position take 5 + 1 + 8 = 14 bytes, and the 13
    // filler bytes bring the fixed part of the page header to its 27.
    return std::string("OggS\0", 5) + static_cast<char>(headerType) + le(granule, 8) +
           std::string(13, '\x01') + body;
}

// Packet type 1 and the word "vorbis" mark the identification header; version, channels and sample
// rate follow. The 15 zero bytes stand in for the remaining fields, whose values these tests do
// not check.
std::string identification(unsigned version, int channels, unsigned rate) {
    return std::string("\x01vorbis") + le(version, 4) + static_cast<char>(channels) + le(rate, 4) +
           std::string(15, '\0');
}

TEST_F(HeaderChecks, OggHeaders) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
        int channels = 0, rate = 0;
        long long granule = 0, seconds = 0;
    };
    // Header type 2 marks the first page of a stream and 4 the last one, whose granule position is
    // the total number of samples.
    const std::string start = page(2, 0, identification(0, 2, 44100));
    // Longer than the 16384 bytes searched at the end of a file, so a page placed before it is out
    // of reach.
    const std::string filler(20000, 'z');
    // Seconds are the granule position over the sample rate: 4410000 / 44100 = 100, or 0 when the
    // rate is 0. If no complete end page lies within the searched tail, the position stays 0 and
    // the file is still accepted. The page cut to 10 bytes holds just 4 of its 8 position bytes.
    // In the row with the doubled v, the match fails at the second v and can begin again only at
    // another 0x01 byte.
    const Case cases[] = {
        {"last page 4410000 samples at 44100 Hz", start + page(0, 100, "abc") + page(4, 4410000),
         "", 2, 44100, 4410000, 100},
        {"a page without either flag does not count", start + page(4, 441000) + page(0, 999), "", 2,
         44100, 441000, 10},
        {"pages before the last 16384 bytes are not looked at",
         start + page(4, 88200) + filler + page(0, 77), "", 2, 44100, 0, 0},
        {"the end page inside the last 16384 bytes",
         start + page(4, 88200) + filler + page(4, 44100 * 7), "", 2, 44100, 308700, 7},
        {"mono 22050 Hz", page(2, 0, identification(0, 1, 22050)) + page(4, 22050 * 3), "", 1,
         22050, 66150, 3},
        {"no sample rate", page(2, 0, identification(0, 2, 0)) + page(4, 4410000), "", 2, 0,
         4410000, 0},
        {"ends within the granule position", start + page(4, 4410000).substr(0, 10), "", 2, 44100,
         0, 0},
        {"version 1", page(2, 0, identification(1, 2, 44100)), "unknown vorbis_version 1"},
        {"no identification header", std::string(5000, 'v'), "no Vorbis identification header"},
        {"a comment header is no identification header", "\x03vorbis" + std::string(20, '\0'),
         "no Vorbis identification header"},
        {"a broken partial match does not restart", "\x01vvorbis" + std::string(20, '\0'),
         "no Vorbis identification header"},
        {"ends inside the identification header", "\x01vorbis\0\0",
         "no Vorbis identification header"},
        {"empty", "", "no Vorbis identification header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("t.ogg", c.bytes);
        if (!c.error.empty()) {
            EXPECT_EQ(testsupport::thrownMessage([&] { readOggHeader(path.c_str()); }), c.error);
            EXPECT_EQ(AudioFiles::listingText(path.c_str(), "t.ogg"), " OGG 0");
            continue;
        }
        OggInfo info = readOggHeader(path.c_str());
        EXPECT_EQ(info.vorbisVersion, 0);
        // Channels and rate come from the start of the file and the granule position from its end,
        // so a file can have good values here and still play 0 seconds.
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, c.rate);
        EXPECT_EQ(info.granulePosition, c.granule);
        EXPECT_EQ(info.fileSize, static_cast<long long>(c.bytes.size()));
        EXPECT_EQ(info.playingSeconds(), c.seconds);
        EXPECT_EQ(AudioFiles::listingText(path.c_str(), "t.OGG"),
                  " OGG " + std::to_string(c.seconds));
    }
}

TEST_F(HeaderChecks, MissingFilesCannotBeOpened) {
    // A path inside the fresh directory that is not created, so opening it must fail.
    const std::string path = dir / "absent";
    const std::string expected = "Cannot open " + path;
    EXPECT_EQ(testsupport::thrownMessage([&] { readWavHeader(path.c_str()); }), expected);
    EXPECT_EQ(testsupport::thrownMessage([&] { readMp3Header(path.c_str()); }), expected);
    EXPECT_EQ(testsupport::thrownMessage([&] { readOggHeader(path.c_str()); }), expected);
    // The three readers throw, while the two AudioFiles functions turn the same failure into false
    // and a time of 0. The listing still says MP3, since the type comes from the name alone.
    EXPECT_FALSE(AudioFiles::isCDAudioWav(path.c_str()));
    EXPECT_EQ(AudioFiles::listingText(path.c_str(), "absent.mp3"), " MP3 0");
}

TEST_F(HeaderChecks, ListingTextOnlyForAudioNames) {
    // The header and the zeros make 4 + 159996 = 160000 bytes, which is 10 seconds at 16000 bytes
    // per second. The file itself is called "x", so a recognised type must come from the name
    // passed separately.
    const std::string path = file("x", "\xFF\xFB\x90\x64" + std::string(159996, '\0'));
    // The ending must include the dot and be written wholly in lower or wholly in upper case, so
    // "song.Mp3" and "mp3" give an empty text. A name that is nothing but the ending still counts.
    const std::pair<const char*, const char*> cases[] = {
        {"song.mp3", " MP3 10"},
        {"SONG.MP3", " MP3 10"},
        {"song.Mp3", ""},
        {"song.mp3.txt", ""},
        {"mp3", ""},
        {".mp3", " MP3 10"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(AudioFiles::listingText(path.c_str(), name), text) << name;
}

}  // namespace
