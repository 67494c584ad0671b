// The converter's pump with stand-in decoders (cat and friends), so that the
// data path can be checked byte for byte and at any size.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "AudioTestSupport.h"
#include "audio/AudioToWAV.h"
#include "audio/AudioTrackWriter.h"
#include "support/ExceptionCapture.h"

namespace {

using audiotest::Connection;
using audiotest::FileSink;

// A converter whose decoder is a shell command.
class ShellToWAV : public AudioToWAV {
public:
    // The command has to come from a static function, because it is built as the argument of the
    // base constructor, before this object exists.
    explicit ShellToWAV(const char* script) : AudioToWAV(command(script)) {}

private:
    static std::unique_ptr<Process> command(const char* script) {
        auto shell = std::make_unique<Process>("/bin/sh");
        shell->addArg("-c");
        // The script is passed as an argument to "%s", so a percent sign in it would reach the
        // shell as plain text and not be read as a format.
        shell->addArg("%s", script);
        return shell;
    }
};

// The bytes come from a fixed seed, so two calls with the same size give the same data and a
// shorter result is a prefix of a longer one. SourceEndingEarly relies on this when it calls
// pattern(10000) once to send and once to compare.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    unsigned value = 12345;
    for (char& c : data) {
        // The multiplication is meant to overflow: unsigned arithmetic wraps, which keeps the
        // sequence well defined.
        value = value * 1103515245 + 12345;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
        // steps.
        c = static_cast<char>(value >> 16);
    }
    return data;
}

class Pump : public ::testing::Test {
protected:
    // Several decoders here exit before reading all their input. Writing to their pipe would then
    // kill the whole test program with SIGPIPE; with the signal ignored, the write fails with an
    // error that the converter can handle.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }

    // Every block nextChunk gives until it gives nothing.
    static std::string drain(AudioToWAV& converter) {
        std::string out;
        // A length of zero ends the loop both when there is nothing to give for now and when the
        // decoder's output has ended. Callers that need to tell the two apart ask state()
        // afterwards.
        for (AudioToWAV::Chunk c = converter.nextChunk(); c.length > 0; c = converter.nextChunk()) {
            EXPECT_LE(c.length, AudioToWAV::kBufferSize);
            out.append(c.data, static_cast<size_t>(c.length));
        }
        return out;
    }

    testsupport::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    std::string track = dir / "track001.wav";
    FileSink sink;
};

TEST_F(Pump, LargeTracksPassWithoutDeadlock) {
    // cat writes back while we still write to it; a pump that blocked on
    // either pipe would hang here. The decoder that first floods its output
    // before reading anything is the harder case.
    for (const char* decoder : {"exec cat", "head -c 200000 /dev/zero; exec cat"}) {
        SCOPED_TRACE(decoder);
        // Far more than a pipe holds, and not a multiple of the block size. With the 44 header
        // bytes the cat case makes 3145789 bytes, which is 768 whole blocks and 61 bytes, so the
        // sink must count 769.
        const std::string data = pattern(3 * 1024 * 1024 + 17);
        // The script that starts with "h" is the one that puts 200000 zero bytes ahead of the
        // echoed data.
        const std::string expected =
            (decoder[0] == 'h' ? std::string(200000, '\0') : std::string()) + data;
        std::unique_ptr<AudioToWAV> owned = std::make_unique<ShellToWAV>(decoder);
        Connection client(data);
        AudioTrackWriter::addTrackData(*owned, client.in(), static_cast<int>(data.size()),
                                       track.c_str(), sink);
        AudioTrackWriter::closeAudioTrack(owned, track.c_str(), sink);
        const std::string wav = testsupport::readFile(track);
        ASSERT_EQ(wav.size(), expected.size() + 44);
        EXPECT_EQ(audiotest::little32(wav, 40), expected.size());
        EXPECT_TRUE(wav.substr(44) == expected);
        // Whole 4096-byte blocks but for the last.
        EXPECT_EQ(sink.blocks, static_cast<int>((wav.size() + 4095) / 4096));
        // The file and the sink's block count go back to a fresh start, so the second decoder is
        // not measured against what the first one left.
        unlink(track.c_str());
        sink = FileSink();
    }
}

// Drives the converter by hand, without AudioTrackWriter, to pin the order setSource, announce,
// drain, finishInput and the state after each stage.
TEST_F(Pump, StatesFromRunningToOutputEnded) {
    ShellToWAV converter("exec cat");
    Connection client("hello world");
    converter.setSource(&client.in());
    EXPECT_EQ(converter.state(), AudioToWAV::Running);
    // Nothing announced: nothing now, and the reserved header not yet given.
    EXPECT_EQ(converter.nextChunk().length, 0);
    // The eleven bytes are announced in two parts, 5 and then 6. How many of them each drain
    // returns is left open, since cat answers in its own time; only the joined output is compared,
    // at the end.
    converter.announce(5);
    std::string out = drain(converter);
    converter.announce(6);
    out += drain(converter);
    // Using up everything announced does not end the track, as more may be announced until
    // finishInput is called.
    EXPECT_EQ(converter.state(), AudioToWAV::Running);
    converter.finishInput();
    EXPECT_EQ(converter.state(), AudioToWAV::InputComplete);
    out += drain(converter);
    EXPECT_EQ(converter.state(), AudioToWAV::DecoderOutputEnded);
    // The header leaves the pump as 44 zero bytes, because the length it must hold is not known
    // until the decoder has ended. pcmBytes counts only what follows it.
    EXPECT_EQ(out, std::string(44, '\0') + "hello world");
    EXPECT_EQ(converter.pcmBytes(), 11);
    EXPECT_EQ(converter.nextChunk().length, 0);
}

TEST_F(Pump, EmptyTrackIsAHeaderOnly) {
    ShellToWAV converter("exec cat");
    // Finishing without a source or an announcement is allowed and still yields the reserved
    // header.
    converter.finishInput();
    EXPECT_EQ(drain(converter), std::string(44, '\0'));
    FILE* file = fopen(track.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(converter.writeHeader(file));
    // Closing flushes the stream; readFile opens the track by its path and could otherwise miss
    // the header.
    fclose(file);
    unsigned char header[44];
    AudioToWAV::fillHeader(header, 0);
    EXPECT_EQ(testsupport::readFile(track), std::string(reinterpret_cast<char*>(header), 44));
}

TEST_F(Pump, HeaderFields) {
    const std::pair<long long, std::string> cases[] = {
        {0, std::string("RIFF\x24\0\0\0", 8)},
        {1000, std::string("RIFF\x0c\x04\0\0", 8)},
        {0x7FFFFFF0LL, std::string("RIFF\x14\0\0\x80", 8)},
    };
    // The length at offset 4 is the PCM size plus 36: 0 gives 0x24, 1000 gives 1036 or 0x40c, low
    // byte first, and 0x7FFFFFF0 gives 0x80000014, which no longer fits a signed 32-bit number.
    // The expected strings carry explicit lengths since they contain zero bytes.
    for (const auto& [pcm, start] : cases) {
        unsigned char header[44];
        AudioToWAV::fillHeader(header, pcm);
        const std::string bytes(reinterpret_cast<char*>(header), 44);
        EXPECT_EQ(bytes.substr(0, 8), start);
        EXPECT_EQ(bytes.substr(8, 28), std::string("WAVEfmt \x10\0\0\0\x01\0\x02\0"
                                                   "\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0",
                                                   28));
        EXPECT_EQ(bytes.substr(36, 4), "data");
        EXPECT_EQ(audiotest::little32(bytes, 40), static_cast<unsigned long>(pcm));
    }
}

// A decoder that stops early must fail the track without upsetting the connection, and what it did
// write must still make a valid file.
TEST_F(Pump, DecoderEndingEarly) {
    struct Case {
        const char* decoder;
        const char* what;
        std::string pcm;
    };
    const Case cases[] = {
        {"exit 1", "exits at once", ""},
        {"head -c 10 >/dev/null; printf abc", "reads a little, writes, ends", "abc"},
        {"exec 0<&-; sleep 0.05; printf xyz", "closes its input and writes later", "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<AudioToWAV> converter = std::make_unique<ShellToWAV>(c.decoder);
        const std::string data = pattern(500000);
        Connection client(data + "in step");
        // The error may come out only after all 500000 announced bytes have been taken from the
        // client. The next read then starts exactly at "in step"; bytes left behind would be taken
        // for the next request.
        EXPECT_EQ(testsupport::thrownMessage([&] {
                      AudioTrackWriter::addTrackData(*converter, client.in(),
                                                     static_cast<int>(data.size()), track.c_str(),
                                                     sink);
                  }),
                  "unexpected end of converter");
        EXPECT_EQ(client.rest(), "in step");
        // Closing after the failure still completes the header, with the length of what arrived:
        // "abc" makes a file of 47 bytes whose data length is 3.
        AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink);
        const std::string wav = testsupport::readFile(track);
        ASSERT_EQ(wav.size(), 44 + c.pcm.size());
        EXPECT_EQ(wav.substr(44), c.pcm);
        EXPECT_EQ(audiotest::little32(wav, 40), c.pcm.size());
        unlink(track.c_str());
    }
}

TEST_F(Pump, SourceEndingEarly) {
    std::unique_ptr<AudioToWAV> converter = std::make_unique<ShellToWAV>("exec cat");
    Connection client(pattern(10000));
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  // 20000 bytes are announced but the connection ends after 10000.
                  AudioTrackWriter::addTrackData(*converter, client.in(), 20000, track.c_str(),
                                                 sink);
              }),
              "unexpected end of inStream");
    // The bytes that never came must not stay announced, or closing the track would go on waiting
    // for them.
    EXPECT_EQ(converter->bytesAnnounced(), 0);
    AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink);
    const std::string wav = testsupport::readFile(track);
    EXPECT_EQ(wav.substr(44), pattern(10000));
}

}  // namespace
