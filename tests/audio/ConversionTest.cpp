// Audio tracks pumped through the real decoders (sox, mpg123, ogg123) from a
// connection into track files, as putTrack and linkTrack do; fixtures are
// made at test time with sox, lame and oggenc.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/AudioFiles.h"
#include "audio/AudioToWAV.h"
#include "audio/AudioTrackWriter.h"
#include "audio/MP3ToWAV.h"
#include "audio/OggToWAV.h"
#include "audio/WAVToWAV.h"
#include "audio/WavInfo.h"
#include "support/ExceptionCapture.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

namespace {

using audiotest::Connection;
using audiotest::FileSink;

// Short clips made once for the whole suite.
class Fixtures {
public:
    // The clips are made on the first call and shared by later ones, so only that call pays for
    // running the encoders. The object lives until the process exits, which keeps the directory
    // there for every test. If making a clip throws, the static stays unset and the next call
    // tries again.
    static Fixtures& get() {
        static Fixtures fixtures;
        return fixtures;
    }
    std::string path(const std::string& name) const { return dir / name; }
    // Name of the first program not found, or empty when all five are there. The clips exist only
    // in the empty case, so SetUp looks here before a test asks for a path.
    std::string missing;

private:
    Fixtures() {
        missing = audiotest::missingProgram({"sox", "mpg123", "ogg123", "lame", "oggenc"});
        if (!missing.empty())
            return;
        const std::string sox = testsupport::findProgram("sox");
        // One second at 48000 Hz, so that a conversion has to change the rate.
        audiotest::mustRun({sox, "-n", "-r", "48000", "-c", "2", "-b", "16", path("tone48.wav"),
                            "synth", "1", "sine", "440"});
        // Already at the CD rate: 1.5 s of 44100 frames at 4 bytes each is 264600 bytes of PCM.
        // Both encoders below read this file, so it must be made before them.
        audiotest::mustRun({sox, "-n", "-r", "44100", "-c", "2", "-b", "16", path("tone44.wav"),
                            "synth", "1.5", "sine", "660"});
        audiotest::mustRun({testsupport::findProgram("lame"), "--quiet", "-b", "128",
                            path("tone44.wav"), path("tone.mp3")});
        audiotest::mustRun({testsupport::findProgram("oggenc"), "--quiet", "-q", "1", "-o",
                            path("tone.ogg"), path("tone44.wav")});
    }
    testsupport::TempDir dir;
};

// gtest builds a new object for each test, so the settings, directory, track path and sink start
// afresh while the encoded clips are shared through Fixtures.
class Conversion : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the daemon: a decoder that stops reading must not end us.
        signal(SIGPIPE, SIG_IGN);
        // A skip in SetUp also keeps the test body from running, so no test reaches for a clip
        // that was not made.
        if (!Fixtures::get().missing.empty())
            GTEST_SKIP() << Fixtures::get().missing << " is not installed";
    }
    static std::string fixture(const std::string& name) { return Fixtures::get().path(name); }

    // What `command` prints with `file` on standard input, as a shell
    // redirection gives it.
    static std::string runOnFile(const Process& command, const std::string& file) {
        // The word after the script becomes $0 and the rest become "$@", so the file name and the
        // arguments reach the command unsplit, whatever characters they hold. The redirection also
        // avoids mustRun's input limit, and exec makes the status mustRun checks the command's
        // own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", file};
        for (const std::string& word : command.arguments())
            argv.push_back(word);
        return audiotest::mustRun(argv);
    }

    // What the decoder of `type` (and sox after ogg123) makes of `file` when
    // run alone.
    std::string decodedAlone(const std::string& type, const std::string& file) {
        // Ogg takes two steps: ogg123's whole output is kept in a file, which sox then reads on
        // its standard input. The type is compared without regard to case because the tests also
        // pass "WAV" and "MP3".
        if (strcasecmp(type.c_str(), "ogg") == 0) {
            const std::string stage = dir / "decoded.wav";
            testsupport::writeFile(stage, runOnFile(*OggToWAV::decoderCommand(), file));
            return runOnFile(*WAVToWAV::decoderCommand(), stage);
        }
        return runOnFile(strcasecmp(type.c_str(), "wav") == 0 ? *WAVToWAV::decoderCommand()
                                                              : *MP3ToWAV::decoderCommand(),
                         file);
    }

    // The track as the session leaves it: data in `pieces` uploads, then closed.
    std::string convert(const std::string& type, const std::string& data,
                        const std::vector<size_t>& pieces, const std::string& trailer = "") {
        auto converter = AudioToWAV::forType(type.c_str());
        EXPECT_TRUE(converter);
        // The trailer follows the data on the same connection. If an upload read a byte too many
        // or too few, the comparison with rest() at the end would show it.
        Connection client(data + trailer);
        size_t sent = 0;
        for (size_t piece : pieces) {
            AudioTrackWriter::addTrackData(*converter, client.in(), static_cast<int>(piece),
                                           track.c_str(), sink);
            sent += piece;
        }
        // The pieces must add up to the data exactly, or the trailer check below would compare the
        // wrong bytes.
        EXPECT_EQ(sent, data.size());
        // An empty text means that no decoder failure was reported. Closing also resets the
        // caller's converter, so it cannot be used for another piece afterwards.
        EXPECT_EQ(AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink), "");
        EXPECT_FALSE(converter);
        EXPECT_EQ(client.rest(), trailer);
        return testsupport::readFile(track);
    }

    // Checks the 44-byte header of a 16-bit stereo WAV at 44100 Hz against the PCM length. The
    // ASSERT leaves only this function, so a caller goes on after a file that is too short.
    static void expectHeader(const std::string& wav, size_t pcmBytes) {
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(wav.size(), pcmBytes + 44);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        // The RIFF size leaves out its own first 8 bytes: for 176400 bytes of PCM the file has
        // 176444 bytes and this field holds 176436.
        EXPECT_EQ(audiotest::little32(wav, 4), pcmBytes + 36);
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(audiotest::little32(wav, 16), 16u);
        EXPECT_EQ(audiotest::little16(wav, 20), 1u);
        EXPECT_EQ(audiotest::little16(wav, 22), 2u);
        EXPECT_EQ(audiotest::little32(wav, 24), 44100u);
        // Bytes per second: 44100 frames of 2 channels with 2 bytes each, which is also why the
        // frame size below is 4.
        EXPECT_EQ(audiotest::little32(wav, 28), 176400u);
        EXPECT_EQ(audiotest::little16(wav, 32), 4u);
        EXPECT_EQ(audiotest::little16(wav, 34), 16u);
        EXPECT_EQ(wav.substr(36, 4), "data");
        EXPECT_EQ(audiotest::little32(wav, 40), pcmBytes);
    }

    // Nothing from outside decides how sox dithers.
    testsupport::ScopedEnvironment noSoxOptions{{{"SOX_OPTS", std::nullopt}}};
    // Set up before SetUp runs. A converter takes its command line from these items when forType
    // makes it, so a test that changes one must do so before that call.
    audiotest::DecoderSettings decoders;
    testsupport::TempDir dir;
    // Initialised from `dir`, so it must stay declared after it.
    std::string track = dir / "track001.wav";
    FileSink sink;
};

TEST_F(Conversion, TracksOfEachTypeHoldTheDecodedAudio) {
    struct Case {
        const char* type;
        const char* file;
        // PCM bytes expected, or 0 where the encoder's padding decides.
        size_t pcmBytes;
    };
    const Case cases[] = {
        // One second at 48000 Hz becomes one second at 44100 Hz.
        {"wav", "tone48.wav", 176400}, {"WAV", "tone44.wav", 264600}, {"mp3", "tone.mp3", 0},
        {"MP3", "tone.mp3", 0},        {"ogg", "tone.ogg", 264600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type + std::string(" ") + c.file);
        const std::string data = testsupport::readFile(fixture(c.file));
        // The reference for the comparison below: the same decoders run without the session's code
        // between them and the file.
        const std::string alone = decodedAlone(c.type, fixture(c.file));
        if (c.pcmBytes != 0)
            EXPECT_EQ(alone.size(), c.pcmBytes);
        else
            EXPECT_GE(alone.size(), 264600u);
        // Uploaded in three pieces of odd sizes, then a further command.
        const size_t third = data.size() / 3 + 7;
        const std::string wav =
            convert(c.type, data, {third, third, data.size() - 2 * third}, "next command\n");
        expectHeader(wav, alone.size());
        // Compared as a bool so that a mismatch prints the message and not hundreds of kilobytes
        // of PCM.
        EXPECT_TRUE(wav.substr(44) == alone) << "the PCM differs from the decoder's own output";
        // The sink counts the header too, and each byte once: a header sent through it a second
        // time would make the count 44 larger than the file.
        EXPECT_EQ(sink.written, static_cast<long long>(wav.size()));
        EXPECT_TRUE(AudioFiles::isCDAudioWav(track.c_str()));
        // The counts add up over uploads, so each case needs a new sink, just as it needs the old
        // track file gone.
        sink = FileSink();
        unlink(track.c_str());
    }
}

TEST_F(Conversion, DecoderCommandLines) {
    // Two spaces and a tab stand between words on purpose: the expected list below has no empty
    // words, so a run of blanks must count as one separator.
    decoders.set("mpg123Args", std::string("-q  -r 44100\t-s --stereo -"));
    struct Case {
        const char* type;
        std::vector<std::string> arguments;
        std::vector<std::string> resampler;  // empty: none
    };
    // The same sox command is expected twice, as the decoder for WAV and as the resampler behind
    // ogg123.
    std::vector<std::string> sox = {testsupport::findProgram("sox")};
    for (const char* arg :
         {"-R", "-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-c", "2", "-"})
        sox.push_back(arg);
    const Case cases[] = {
        {"wav", sox, {}},
        {"Mp3",
         {testsupport::findProgram("mpg123"), "-q", "-r", "44100", "-s", "--stereo", "-"},
         {}},
        {"OGG", {testsupport::findProgram("ogg123"), "-d", "wav", "-f", "-", "-q", "-"}, sox},
    };
    for (const Case& c : cases) {
        auto converter = AudioToWAV::forType(c.type);
        ASSERT_TRUE(converter) << c.type;
        EXPECT_EQ(converter->decoderProcess().arguments(), c.arguments) << c.type;
        // The process already runs when forType returns, before any data has arrived.
        EXPECT_GT(converter->decoderProcess().getPid(), 0);
        const Process* resampler = converter->resamplerProcess();
        // A missing resampler is compared as an empty list, so the WAV and MP3 cases also check
        // that there is none.
        EXPECT_EQ(resampler ? resampler->arguments() : std::vector<std::string>{}, c.resampler)
            << c.type;
        if (resampler) {
            EXPECT_GT(resampler->getPid(), 0);
        }
    }
    // The type must match as a whole word: "wave" begins with "wav" and still gets no converter.
    for (const char* type : {"iso", "image", "dir", "inf", "continue", "wave"})
        EXPECT_FALSE(AudioToWAV::forType(type)) << type;

    // A value of the wrong kind is reported when the converter is made, not when the item is set.
    decoders.set("soxPath", Integer(3));
    EXPECT_EQ(testsupport::thrownMessage([] { AudioToWAV::forType("wav"); }),
              "invalid item in getActiveValue");
}

TEST_F(Conversion, DecoderEndingOnBadDataKeepsTheConnectionInStep) {
    // Not a WAV at all: sox gives up after its first read.
    std::string garbage(300000, '\0');
    // A fixed pattern, so each run sends the same bytes: index 0 gives 0 and index 1 gives 7919 >>
    // 3 = 989, whose low byte is 221. The file therefore does not start with "RIFF".
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>((i * 7919) >> 3);
    auto converter = AudioToWAV::forType("wav");
    Connection client(garbage + "next command\n");
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  AudioTrackWriter::addTrackData(*converter, client.in(),
                                                 static_cast<int>(garbage.size()), track.c_str(),
                                                 sink);
              }),
              "unexpected end of converter");
    // After the failure nothing of the announced 300000 bytes is still owed, although the decoder
    // stopped early. That is what lets the next line on the connection be read as a command.
    EXPECT_EQ(converter->bytesAnnounced(), 0);
    char line[100];
    ASSERT_NE(client.in().readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "next command");

    // A further upload into the same track fails the same way, again in step.
    Connection more("abcdef" + std::string("again\n"));
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  AudioTrackWriter::addTrackData(*converter, more.in(), 6, track.c_str(), sink);
              }),
              "unexpected end of converter");
    EXPECT_EQ(more.rest(), "again\n");

    // The track still closes, as a valid WAV of nothing.
    AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink);
    // With no PCM the file is the header alone: 44 bytes, a RIFF size of 36 and a data size of 0.
    expectHeader(testsupport::readFile(track), 0);
}

TEST_F(Conversion, UploadEndingEarly) {
    const std::string data = testsupport::readFile(fixture("tone.mp3"));
    auto converter = AudioToWAV::forType("mp3");
    // The full size is announced below but only half is sent, after which the writer closes its
    // end and the stream runs out in the middle of the upload.
    Connection client(data.substr(0, data.size() / 2));
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  AudioTrackWriter::addTrackData(
                      *converter, client.in(), static_cast<int>(data.size()), track.c_str(), sink);
              }),
              "unexpected end of inStream");
    // What was decoded so far stays in the track.
    AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink);
    // How much was decoded is not known beforehand, so the header is checked against the file's
    // own length. In a file under 44 bytes the subtraction wraps, but expectHeader tests the
    // length first.
    const std::string wav = testsupport::readFile(track);
    expectHeader(wav, wav.size() - 44);
    EXPECT_GT(wav.size(), 44u);
}

// A decoder that is killed, or exits with an error, after its output ended
// (all of it or not) leaves a track with its header whose close says why it
// may be short.
TEST_F(Conversion, FailingDecoderIsReportedWhenTheTrackCloses) {
    const struct {
        const char* ending;
        const char* failure;
    } cases[] = {
        {"kill -9 $$", "can't convert audio track (failing-sox killed by signal 9)"},
        {"exit 3", "can't convert audio track (failing-sox exited with status 3)"},
    };
    const std::string data = testsupport::readFile(fixture("tone44.wav"));
    const std::string wrapper = dir / "failing-sox";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        // The wrapper runs sox as a child, without exec, so the shell is still there afterwards to
        // end badly. $$ is the shell's own pid, so the kill hits the process the converter
        // started.
        testsupport::writeFile(
            wrapper,
            "#!/bin/sh\n" + testsupport::findProgram("sox") + " \"$@\"\n" + c.ending + "\n", 0755);
        decoders.set("soxPath", wrapper);
        auto converter = AudioToWAV::forType("wav");
        Connection client(data);
        AudioTrackWriter::addTrackData(*converter, client.in(), static_cast<int>(data.size()),
                                       track.c_str(), sink);
        // The upload itself does not throw, since sox took all the data. The failure comes back as
        // the text returned by the close, naming the program by the last part of its path.
        EXPECT_EQ(AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink), c.failure);
        EXPECT_FALSE(converter);
        const std::string wav = testsupport::readFile(track);
        expectHeader(wav, wav.size() - 44);
        unlink(track.c_str());
    }
}

TEST_F(Conversion, CDFormatWavNeedsNoConversion) {
    // 10 seconds of 16-bit stereo at 44100 Hz, as linkTrack finds it on the server.
    const std::string path = dir / "cd.wav";
    audiotest::mustRun({testsupport::findProgram("sox"), "-n", "-r", "44100", "-c", "2", "-b", "16",
                        path, "trim", "0", "10"});
    WavInfo info = readWavHeader(path.c_str());
    // 10 s at 176400 bytes per second; dividing the two again gives the playing time of 10.
    EXPECT_EQ(info.dataSize, 1764000);
    EXPECT_EQ(info.byteRate, 176400);
    EXPECT_EQ(info.playingSeconds(), 10);
    EXPECT_TRUE(AudioFiles::isCDAudioWav(path.c_str()));
    EXPECT_EQ(AudioFiles::listingText(path.c_str(), "cd.wav"), " WAV 10");
    // This clip is 16-bit stereo as well, so the rate alone rules it out.
    EXPECT_FALSE(AudioFiles::isCDAudioWav(fixture("tone48.wav").c_str()));
}

TEST_F(Conversion, SinkFailuresPassThroughAndTheDecoderStops) {
    const std::string data = testsupport::readFile(fixture("tone44.wav"));
    auto converter = AudioToWAV::forType("wav");
    // Kept now because closing resets the converter, and the pid is needed after that.
    const pid_t decoder = converter->decoderProcess().getPid();
    // Far below the 264600 bytes of PCM the clip holds, so the sink refuses before the track is
    // complete.
    sink.limit = 10000;
    Connection client(data);
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  AudioTrackWriter::addTrackData(
                      *converter, client.in(), static_cast<int>(data.size()), track.c_str(), sink);
              }),
              "session to big");
    // The close writes to the same sink and is refused as well, yet it must still reset the
    // converter and end the decoder before the exception leaves.
    EXPECT_EQ(testsupport::thrownMessage(
                  [&] { AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink); }),
              "session to big");
    EXPECT_FALSE(converter);
    // Signal 0 sends nothing and only asks whether the process exists. ESRCH means it was also
    // waited for, as a zombie would still be found.
    EXPECT_EQ(kill(decoder, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(Conversion, ClosingWithoutATrackFileOrConverter) {
    LogCapture log(1, "audioToWAV");
    auto converter = AudioToWAV::forType("ogg");
    const pid_t decoder = converter->decoderProcess().getPid();
    // The directory "gone" is never made, so no file can be opened at this path.
    const std::string unreachable = dir / "gone/track001.wav";
    AudioTrackWriter::closeAudioTrack(converter, unreachable.c_str(), sink);
    EXPECT_FALSE(converter);
    EXPECT_FALSE(testsupport::fileExists(unreachable));
    EXPECT_EQ(kill(decoder, 0), -1);
    EXPECT_EQ(sink.blocks, 0);

    // The converter is already empty here after the first close. This second call must only log
    // that and must not create a track.
    AudioTrackWriter::closeAudioTrack(converter, track.c_str(), sink);
    EXPECT_EQ(log.count("Session::closeAudioTrack(): audioToWAV == NULL"), 1);
    EXPECT_FALSE(testsupport::fileExists(track));
    const std::string text = log.text();
    EXPECT_NE(text.find("Session::closeAudioTrack() end"), std::string::npos);
}

// Whatever rate and channel count an upload has, the track is CD audio:
// 16-bit stereo at 44100 Hz, as long as the clip plays.
TEST_F(Conversion, EveryInputBecomesCDAudio) {
    const std::string sox = testsupport::findProgram("sox");
    const struct {
        const char* type;
        int rate;
        int channels;
    } cases[] = {
        {"wav", 22050, 1}, {"wav", 44100, 1}, {"wav", 48000, 1}, {"wav", 48000, 2},
        {"mp3", 22050, 1}, {"mp3", 44100, 1}, {"mp3", 48000, 1}, {"mp3", 48000, 2},
        {"ogg", 22050, 1}, {"ogg", 44100, 1}, {"ogg", 48000, 1}, {"ogg", 48000, 2},
    };
    // Two seconds of a tone, quiet enough that no conversion clips it.
    constexpr long long kSeconds = 2;
    // 2 s of CD audio, 352800 bytes, whatever rate and channel count the clip started with.
    constexpr long long kCdBytes = kSeconds * 176400;
    for (const auto& c : cases) {
        const std::string name =
            std::string(c.type) + std::to_string(c.rate) + "x" + std::to_string(c.channels);
        SCOPED_TRACE(name);
        const std::string wav = dir / (name + ".wav");
        // For "wav" this is the same path as `wav`, so no encoder runs and the clip is uploaded as
        // sox made it.
        const std::string encoded = dir / (name + "." + c.type);
        audiotest::mustRun({sox, "-n", "-r", std::to_string(c.rate), "-c",
                            std::to_string(c.channels), "-b", "16", wav, "synth",
                            std::to_string(kSeconds), "sine", "440", "vol", "0.5"});
        if (std::string(c.type) == "mp3")
            audiotest::mustRun({testsupport::findProgram("lame"), "--quiet", wav, encoded});
        else if (std::string(c.type) == "ogg")
            audiotest::mustRun({testsupport::findProgram("oggenc"), "--quiet", "-o", encoded, wav});
        const std::string data =
            testsupport::readFile(std::string(c.type) == "wav" ? wav : encoded);
        const std::string converted = convert(c.type, data, {data.size()});
        // The ASSERT here ends the test itself, which the one in expectHeader cannot do, so the
        // subtractions below do not start from a file shorter than a header.
        ASSERT_GE(converted.size(), 44u);
        expectHeader(converted, converted.size() - 44);
        const long long pcm = static_cast<long long>(converted.size()) - 44;
        EXPECT_EQ(pcm % 4, 0) << "not whole stereo frames of 16-bit samples";
        if (std::string(c.type) == "mp3") {
            // The encoder pads the clip by up to about two frames of 1152
            // samples at its own rate.
            EXPECT_GE(pcm, kCdBytes) << pcm;
            // Allows three frames, turned from the encoder's rate into CD bytes. At 48000 Hz that
            // is 609638400 / 48000 = 12700, so at most 365500 bytes. Multiplying first matters:
            // 176400 / 48000 alone would be cut to 3.
            EXPECT_LE(pcm, kCdBytes + 3 * 1152 * 176400 / c.rate) << pcm;
        } else {
            EXPECT_EQ(pcm, kCdBytes);
        }
        sink = FileSink();
        unlink(track.c_str());
    }
}

// sox dithers when it changes the rate; the same upload still gives the
// same track every time.
TEST_F(Conversion, ConvertingTwiceGivesTheSameBytes) {
    const std::string ogg48 = dir / "tone48.ogg";
    audiotest::mustRun(
        {testsupport::findProgram("oggenc"), "--quiet", "-o", ogg48, fixture("tone48.wav")});
    for (const std::string& file : {fixture("tone48.wav"), ogg48}) {
        SCOPED_TRACE(file);
        // The type is whatever follows the last dot, so "tone48.ogg" is converted as "ogg".
        const std::string type = file.substr(file.rfind('.') + 1);
        const std::string data = testsupport::readFile(file);
        const std::string first = convert(type, data, {data.size()});
        // The second conversion must build its track from nothing, or the comparison would include
        // bytes of the first.
        unlink(track.c_str());
        const std::string second = convert(type, data, {data.size()});
        unlink(track.c_str());
        // Without this, two tracks holding only a header would count as equal and pass.
        EXPECT_GT(first.size(), 44u);
        EXPECT_TRUE(first == second) << "the two conversions differ";
    }
}

TEST_F(Conversion, UploadIntoATrackThatCannotBeOpened) {
    auto converter = AudioToWAV::forType("mp3");
    Connection client(std::string(5000, 'm') + "next\n");
    const std::string unreachable = dir / "gone/track001.wav";
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  AudioTrackWriter::addTrackData(*converter, client.in(), 5000, unreachable.c_str(),
                                                 sink);
              }),
              "cannot store track");
    // The 5000 bytes were still read off the connection although none could be stored, so only the
    // following command is left.
    EXPECT_EQ(client.rest(), "next\n");
}

}  // namespace
