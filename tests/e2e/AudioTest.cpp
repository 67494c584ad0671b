// Audio CDs over the wire with the real decoders (sox, mpg123, ogg123):
// uploads converted while they arrive, linked files from the export
// directory, the converter's failures with the connection still in step, the
// playing times of list and stat, and an audio session burned onto a
// simulated CD-R. The clips are made at test time with sox, lame and oggenc.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// Builds the value from the highest byte down, so the bytes 44 AC 00 00 give 172 * 256 + 68 =
// 44100. Nothing checks the length: the caller must know that `bytes` reaches at least to `at` +
// 4.
unsigned long little32(const std::string& bytes, size_t at) {
    unsigned long value = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set all
    // the higher bits of the result.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

// The inverse of little32: each turn shifts the wanted byte down and the narrowing to char drops
// the rest, so 44100 becomes 44 AC 00 00.
std::string le32(unsigned long value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// The arguments of the last program whose logged command line holds `word`
// (the log gives one line per argument: `N: "argument"`).
std::vector<std::string> loggedArguments(const std::string& log, const std::string& word) {
    // `current` gathers the arguments of the command being read, and `found` keeps the last
    // finished command that held `word`. The result is empty when no command matches.
    std::vector<std::string> found, current;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        // For a last line without a newline this lands one past the end of the log, which ends the
        // loop.
        at = end + 1;
        const size_t process = line.find(" Process: \"");
        const size_t colon = line.find(": \"");
        // A "Process" line starts the next command, so the one gathered so far is judged here.
        // This test must come before the colon test, because such a line holds `: "` as well and
        // would otherwise be taken for an argument. The program on the "Process" line itself is
        // therefore not part of the result.
        if (process != std::string::npos) {
            if (std::find(current.begin(), current.end(), word) != current.end())
                found = current;
            // Cleared whether it matched or not, so that arguments of two commands never mix.
            current.clear();
        } else if (colon != std::string::npos && line.back() == '"') {
            // Cuts the text between the quotes: in `4: "-pad"` the colon is at 1 and the size is
            // 9, so four characters from position 4 are taken. Log lines of any other shape are
            // passed over without ending the command.
            current.push_back(line.substr(colon + 3, line.size() - colon - 4));
        }
    }
    // No "Process" line follows the last command, so it has to be judged after the loop.
    if (std::find(current.begin(), current.end(), word) != current.end())
        found = current;
    return found;
}

// Clips made once for the whole program; empty `missing` when every tool is there.
class Clips {
public:
    // The static local is built by the first caller and shared by all later ones; its directory
    // with the clips goes away when the program ends.
    static Clips& get() {
        static Clips clips;
        return clips;
    }
    std::string path(const std::string& name) const { return dir / name; }
    std::string bytes(const std::string& name) const { return readFile(path(name)); }
    std::string missing;

private:
    // Collects the names of all absent tools before giving up, so that the skip message of the
    // tests lists every one of them, separated by commas.
    Clips() {
        for (const char* tool : {"sox", "mpg123", "ogg123", "lame", "oggenc"})
            if (findProgram(tool).empty())
                missing += std::string(missing.empty() ? "" : ", ") + tool;
        // Leaves without making a clip; the fixture's SetUp sees the non-empty `missing` and skips
        // the test.
        if (!missing.empty())
            return;
        const std::string sox = findProgram("sox");
        // The rate of 48000 differs from that of a CD on purpose: this clip can't be stored as it
        // is and has to go through the converter.
        make({sox, "-n", "-r", "48000", "-c", "2", "-b", "16", path("tone48.wav"), "synth", "1",
              "sine", "440"});
        // Ten seconds of CD audio: 1764000 data bytes.
        make({sox, "-n", "-r", "44100", "-c", "2", "-b", "16", path("cd.wav"), "synth", "10",
              "sine", "330"});
        // Source of both compressed clips. Its two seconds are the " OGG 2" that the list and stat
        // test expects.
        make({sox, "-n", "-r", "44100", "-c", "2", "-b", "16", path("tone44.wav"), "synth", "2",
              "sine", "660"});
        make({findProgram("lame"), "--quiet", "-b", "128", path("tone44.wav"), path("tone.mp3")});
        make({findProgram("oggenc"), "--quiet", "-q", "1", "-o", path("tone.ogg"),
              path("tone44.wav")});
    }
    // A failing tool marks the running test as failed but doesn't stop the constructor, so the
    // remaining clips are still attempted.
    static void make(const std::vector<std::string>& argv) {
        RunResult made = runProgram(argv);
        if (made.status != 0)
            ADD_FAILURE() << argv[0] << " failed: " << made.err;
    }
    // Members are set up before the constructor's body runs, so path() already works while the
    // clips are being made.
    TempDir dir;
};

// The daemon's decoder command lines, run alone on a file. sox dithers with
// random noise unless asked to repeat itself (the daemon gets the same).
std::string decodedAlone(const std::string& type, const std::string& file) {
    // Any type other than "wav" and "mp3" in lower case ends up with ogg123, so callers must pass
    // the decoder's name and not the spelling sent over the wire.
    std::vector<std::string> decoder;
    if (type == "wav")
        decoder = {findProgram("sox"),
                   "-t",
                   ".wav",
                   "-",
                   "-t",
                   ".raw",
                   "-r",
                   "44100",
                   "-b",
                   "16",
                   "-c",
                   "2",
                   "-"};
    else if (type == "mp3")
        decoder = {findProgram("mpg123"), "-q", "-r", "44100", "-s", "--stereo", "-"};
    else
        decoder = {findProgram("ogg123"), "-d", "raw", "-f", "-", "-q", "-"};
    // The first argument after the script becomes $0, here the input file, and the rest becomes
    // "$@", the decoder. The decoders read standard input, hence the redirection. With exec the
    // decoder replaces the shell, so the status checked below is its own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < \"$0\"", file};
    argv.insert(argv.end(), decoder.begin(), decoder.end());
    // Must match the SOX_OPTS that startDaemon() sets; with different dither noise the byte
    // comparisons of the wav tracks would fail.
    RunResult run = runProgram(argv, "", {{"SOX_OPTS", "-R"}});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// The PCM of a closed track after checking its 44-byte header.
std::string pcmOfTrack(const std::string& track) {
    // ASSERT can't be used in a function that returns a value, so a short track is reported here
    // and then left with an empty string before the header is read.
    EXPECT_GE(track.size(), 44u);
    if (track.size() < 44)
        return "";
    const unsigned long pcm = track.size() - 44;
    EXPECT_EQ(track.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 + pcm - 8 = pcm + 36.
    EXPECT_EQ(little32(track, 4), pcm + 36);
    EXPECT_EQ(track.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(little32(track, 24), 44100u);
    // Bytes per second of CD audio: 44100 samples * 2 channels * 2 bytes = 176400.
    EXPECT_EQ(little32(track, 28), 176400u);
    EXPECT_EQ(track.substr(36, 4), "data");
    EXPECT_EQ(little32(track, 40), pcm);
    return track.substr(44);
}

// Each test gets its own daemon with one account. A test first prepares drives or tools, then
// calls startDaemon(), and only then connects with client(); TearDown expects a clean exit status
// from the daemon.
class AudioOverProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Clips::get().missing.empty())
            GTEST_SKIP() << Clips::get().missing << " not installed";
        // Named sessions of an account stay in the spool after the connection.
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":anna@example.org\n", 0600);
    }
    void TearDown() override {
        // The daemon isn't running when SetUp skipped the test.
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    // Environment and configuration have to be complete before start(). `extra` is whole
    // configuration lines, each with its newline, because it is put straight in front of the fixed
    // ones.
    void startDaemon(const std::string& decoding = "on", const std::string& extra = "") {
        daemon.env["SOX_OPTS"] = "-R";
        daemon.writeConfig(extra + "logLevel = 5\nejectOnReservation = off\nMP3decoding = " +
                           decoding + "\noggDecoding = " + decoding + "\n");
        daemon.start();
        // Keeps the test from connecting to a daemon that is still starting. A failed ASSERT only
        // leaves this helper; the calling test goes on.
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    // Every call opens a connection of its own at protocol level 4, logged in as the account that
    // SetUp wrote.
    std::unique_ptr<TcpClient> client() {
        return protocolClient(daemon.port, 4, "anna Anna-Pass-1");
    }

    // putTrack of `data` as `type`, the second half sent as "continue".
    static void putTrack(TcpClient& c, const std::string& type, const std::string& data) {
        // The cut falls wherever the middle is, without regard to headers or frames, so the
        // converter has to carry on across two commands. An odd size of 7 is sent as 3 and 4
        // bytes.
        const size_t half = data.size() / 2;
        c.send("putTrack " + type + " " + std::to_string(half) + "\n" + data.substr(0, half));
        EXPECT_EQ(c.readReply(), Lines{"OK file stored"});
        c.send("putTrack continue " + std::to_string(data.size() - half) + "\n" +
               data.substr(half));
        EXPECT_EQ(c.readReply(), Lines{"OK file stored"});
    }

    // Session "song" of the account is the spool directory "anna-song".
    std::string spoolFile(const std::string& session, const std::string& name) const {
        return daemon.spoolDir + "/anna-" + session + "/" + name;
    }

    // Waits until the track file holds a header (the session was closed).
    std::string closedTrack(const std::string& path) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string track = readFile(path);
        // The size is tested first because little32() would read past the end of a shorter track.
        // A data length of 0 at offset 40 means that the header isn't filled in yet. After ten
        // seconds the track is returned as it is, and pcmOfTrack() reports what is wrong.
        while ((track.size() < 44 || little32(track, 40) == 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            track = readFile(path);
        }
        return track;
    }

    DaemonHarness daemon;
};

// `type` and `decoder` are separate because the wire accepts "MP3" while decodedAlone() knows only
// the lower-case name.
struct UploadCase {
    const char* name;
    const char* type;  // as sent
    const char* clip;
    const char* decoder;
};

class UploadedTrack : public AudioOverProtocol, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadedTrack, HoldsWhatTheDecoderMakesBehindItsHeader) {
    startDaemon();
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession song")), "OK ");
    putTrack(*c, GetParam().type, Clips::get().bytes(GetParam().clip));
    EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
    // Read without waiting: the reply to closeSession must not come before the header is complete.
    const std::string pcm = pcmOfTrack(readFile(spoolFile("song", "track001.wav")));
    const std::string expected =
        decodedAlone(GetParam().decoder, Clips::get().path(GetParam().clip));
    // Two empty strings would be equal, so a decoder that produced nothing must not count as a
    // match.
    ASSERT_FALSE(expected.empty());
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not several hundred
    // kilobytes of binary data.
    EXPECT_TRUE(pcm == expected) << pcm.size() << " PCM bytes, " << expected.size() << " expected";
}

INSTANTIATE_TEST_SUITE_P(Types, UploadedTrack,
                         ::testing::Values(UploadCase{"Wav48000", "wav", "tone48.wav", "wav"},
                                           UploadCase{"Mp3", "mp3", "tone.mp3", "mp3"},
                                           UploadCase{"Mp3UpperCase", "MP3", "tone.mp3", "mp3"},
                                           UploadCase{"Ogg", "ogg", "tone.ogg", "ogg"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioOverProtocol, Wav48000BecomesOneSecondOfCDAudio) {
    startDaemon();
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession one")), "OK ");
    const std::string clip = Clips::get().bytes("tone48.wav");
    c->send("putTrack wav " + std::to_string(clip.size()) + "\n" + clip);
    EXPECT_EQ(c->readReply(), Lines{"OK file stored"});
    // The next track closes this one.
    c->send("putTrack iso 3\nISO");
    // This session isn't closed, so the header checked below can only come from the start of the
    // second track.
    EXPECT_EQ(c->readReply(), Lines{"OK file stored"});
    const std::string pcm = pcmOfTrack(readFile(spoolFile("one", "track001.wav")));
    // One second is 176400 bytes; the one percent, 1764 bytes or 10 ms, leaves room for the
    // resampling at the ends.
    EXPECT_NEAR(static_cast<double>(pcm.size()), 176400.0, 176400.0 * 0.01);
    // A stereo frame of 16-bit samples has 4 bytes; a remainder would mean a frame cut in two.
    EXPECT_EQ(pcm.size() % 4, 0u);
}

TEST_F(AudioOverProtocol, LinkedCDWavStaysAndOthersAreConverted) {
    startDaemon();
    for (const char* clip : {"cd.wav", "tone48.wav", "tone.mp3", "tone.ogg"})
        writeFile(daemon.exportDir + "/" + clip, Clips::get().bytes(clip));
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession links")), "OK ");
    // The order of the table is the order of linking and so gives the track numbers: cd.wav
    // becomes track001.wav, tone.ogg track004.wav.
    const struct {
        const char* line;
        const char* clip;
        const char* decoder;  // null: linked unchanged
    } tracks[] = {
        {"linkTrack cd.wav wav", "cd.wav", nullptr},
        {"linkTrack tone48.wav wav", "tone48.wav", "wav"},
        {"linkTrack tone.mp3 mp3", "tone.mp3", "mp3"},
        {"linkTrack tone.ogg OGG", "tone.ogg", "ogg"},
    };
    for (const auto& t : tracks)
        EXPECT_EQ(ask(*c, t.line), Lines{"OK track linked"}) << t.line;
    EXPECT_EQ(ask(*c, "linkTrack cd.mp3 mp3"),
              Lines{"ERR Track " + daemon.exportDir + "/cd.mp3 does not exist on the server"});
    EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
    int number = 1;
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.line);
        char name[32];
        snprintf(name, sizeof name, "track%03d.wav", number++);
        const std::string path = spoolFile("links", name);
        struct stat info {};
        // lstat looks at the link itself; stat would follow it and report a regular file for all
        // four tracks.
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        if (!t.decoder) {
            ASSERT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_EQ(readFile(path), Clips::get().bytes(t.clip));
        } else {
            ASSERT_TRUE(S_ISREG(info.st_mode));
            const std::string pcm = pcmOfTrack(readFile(path));
            const std::string expected = decodedAlone(t.decoder, Clips::get().path(t.clip));
            EXPECT_TRUE(pcm == expected) << pcm.size() << " PCM bytes, " << expected.size();
        }
    }
    // Four and not five: the refused link to cd.mp3 took no track number.
    EXPECT_NE(readFile(spoolFile("links", "Dravnel.info")).find("tracks=4\n"), std::string::npos);
}

TEST_F(AudioOverProtocol, DecodingSwitchedOffRefusesTracks) {
    startDaemon("off");
    writeFile(daemon.exportDir + "/tone.ogg", Clips::get().bytes("tone.ogg"));
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    // The four data bytes must be read although the track is refused. Left in the stream, they
    // would run into the next command and make it "noopputTrack ogg 4".
    c->send("putTrack mp3 4\nnoop");
    EXPECT_EQ(c->readReply(), Lines{"ERR no MP3 decoding"});
    c->send("putTrack ogg 4\nnoop");
    EXPECT_EQ(c->readReply(), Lines{"ERR no ogg decoding"});
    EXPECT_EQ(ask(*c, "linkTrack tone.ogg ogg"), Lines{"ERR no ogg decoding"});
    // Exactly one reply shows that no payload was taken for a command.
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
}

TEST_F(AudioOverProtocol, DecoderEndingOnBadDataKeepsTheConnectionInStep) {
    startDaemon();
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession bad")), "OK ");
    // sox gives up on the header at once; far more data follows than the
    // pipes hold, and all of it must be read before the reply.
    std::string garbage(1 << 20, '\0');
    // A fixed pattern that shifts every 512 bytes, so each run sends the same varied data.
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<char>(i * 131 + (i >> 9));
    // Makes sure that the data can't begin with "RIFF", whatever the pattern gives.
    garbage.replace(0, 4, "JUNK");
    c->send("putTrack wav " + std::to_string(garbage.size()) + "\n" + garbage);
    EXPECT_EQ(c->readReply(), Lines{"ERR unexpected end of converter"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
    // A later upload into the broken track fails the same way, still in step.
    c->send("putTrack continue 100000\n" + garbage.substr(0, 100000));
    EXPECT_EQ(c->readReply(), Lines{"ERR unexpected end of converter"});
    // A broken track doesn't spoil the session for later ones. It keeps its number, which is why
    // this upload is looked up as track002.wav.
    putTrack(*c, "mp3", Clips::get().bytes("tone.mp3"));
    EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
    EXPECT_TRUE(pcmOfTrack(readFile(spoolFile("bad", "track002.wav"))) ==
                decodedAlone("mp3", Clips::get().path("tone.mp3")));
}

// A decoder that dies leaves its track short: the session is not burned,
// whether the decoder died while the upload went on or after it.
TEST_F(AudioOverProtocol, TrackOfAFailedDecoderIsNotBurned) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    // Tool checks pass; a conversion (sox is always given -t) converts all
    // and is then killed.
    const std::string dying = daemon.path("dying-sox");
    // The spaces around $* let -t match as a whole word, even as the first or last argument. The
    // conversion runs sox without exec, so that the shell outlives it and can kill itself ($$)
    // once all output is written.
    writeFile(dying,
              "#!/bin/sh\ncase \" $* \" in *\" -t \"*) ;; *) exec " + findProgram("sox") +
                  " \"$@\" ;; esac\n" + findProgram("sox") + " \"$@\"\nkill -9 $$\n",
              0755);
    startDaemon("on", "soxPath = " + dying + "\n");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession killed")), "OK ");
    // Both halves are still answered with OK; the death of the decoder comes to light only at
    // burnSession.
    putTrack(*c, "wav", Clips::get().bytes("tone48.wav"));
    EXPECT_EQ(lastLine(ask(*c, "burnSession")),
              "ERR can't convert audio track (dying-sox killed by signal 9)")
        << daemon.output();

    // sox refusing the data at once: the putTrack fails, and so does the burn.
    ASSERT_EQ(lastLine(ask(*c, "newSession bad")), "OK ");
    // Again more than a pipe usually holds, so the reply depends on reading on after the converter
    // has ended.
    std::string garbage(200000, 'x');
    garbage.replace(0, 4, "JUNK");
    c->send("putTrack wav " + std::to_string(garbage.size()) + "\n" + garbage);
    EXPECT_EQ(c->readReply(), Lines{"ERR unexpected end of converter"});
    // A good track after the broken one must not make the session burnable.
    putTrack(*c, "mp3", Clips::get().bytes("tone.mp3"));
    EXPECT_EQ(lastLine(ask(*c, "burnSession")), "ERR unexpected end of converter");
    // The disc stayed in the drive through both attempts, so a blank medium proves that neither
    // wrote to it.
    EXPECT_NE(daemon.simulatorControl({"show", "sr0"}).out.find("medium:          CD-R, blank"),
              std::string::npos);
}

TEST_F(AudioOverProtocol, UploadEndingEarlyFailsAndTheTrackStillCloses) {
    startDaemon();
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession short")), "OK ");
    const std::string clip = Clips::get().bytes("tone.mp3");
    // Announces twice the bytes that follow, so the daemon still waits for data when the stream
    // ends.
    c->send("putTrack mp3 " + std::to_string(clip.size() * 2) + "\n" + clip);
    // Closes only the sending direction; the error reply can still be read.
    shutdown(c->descriptor(), SHUT_WR);
    EXPECT_EQ(c->readReply(), Lines{"ERR unexpected end of inStream"});
    EXPECT_TRUE(c->waitClosed());
    // What was converted gets its header when the connection's session ends.
    const std::string pcm = pcmOfTrack(closedTrack(spoolFile("short", "track001.wav")));
    // All bytes of the clip did arrive, so the track holds its full conversion in spite of the
    // error. closedTrack() has to poll here because no reply tells when the session was closed.
    EXPECT_TRUE(pcm == decodedAlone("mp3", Clips::get().path("tone.mp3")));
    // A second connection shows that the daemon goes on serving after the broken one.
    auto next = client();
    EXPECT_EQ(ask(*next, "noop"), Lines{"OK "});
}

TEST_F(AudioOverProtocol, ListAndStatTellPlayingTimes) {
    startDaemon();
    const std::string music = daemon.exportDir + "/music";
    mkdir(music.c_str(), 0755);
    // MPEG-1 Layer III, 128 kbit/s: 16000 bytes per second.
    std::string mp3 = "\xFF\xFB\x90\x64";
    // Only the first four bytes are a frame header and the rest is zeros, so there is nothing to
    // decode: 1600000 / 16000 gives the expected 100 seconds.
    mp3.resize(1600000, '\0');
    writeFile(music + "/a.mp3", mp3);
    // A Vorbis identification header at 44100 Hz and an end-of-stream page
    // at granule 4410000.
    std::string ogg = std::string("OggS\0\x02", 6) + std::string(8, '\0') + "\x01vorbis" + le32(0) +
                      "\x02" + le32(44100) + std::string(100, 'x') + std::string("OggS\0\x04", 6) +
                      le32(4410000) + le32(0) + "tail";
    // The playing time is the last granule position over the sample rate, 4410000 / 44100 = 100.
    // The position is 64 bits wide, hence two le32 values with the low half first. The page starts
    // are built with an explicit length of 6 because they contain a zero byte.
    writeFile(music + "/b.ogg", ogg);
    // 1764000 data bytes / 176400 per second = 10 seconds.
    writeFile(music + "/c.wav", Clips::get().bytes("cd.wav"));
    // Shorter than the 44-byte header: the time must come out as 0 and not as a wrapped negative
    // number. The suffix also tests upper case.
    writeFile(music + "/short.WAV", std::string(40, 'R'));
    writeFile(music + "/real.ogg", Clips::get().bytes("tone.ogg"));
    // Sizes are read from the files, since that of real.ogg depends on the encoder.
    auto size = [&](const std::string& name) {
        return std::to_string(readFile(music + "/" + name).size());
    };
    const struct {
        const char* name;
        const char* audio;
    } files[] = {{"a.mp3", " MP3 100"},
                 {"b.ogg", " OGG 100"},
                 {"c.wav", " WAV 10"},
                 {"short.WAV", " WAV 0"},
                 {"real.ogg", " OGG 2"}};
    auto c = client();
    Lines expectedList;
    for (const auto& f : files) {
        EXPECT_EQ(ask(*c, std::string("stat music/") + f.name),
                  (Lines{"HINT f " + size(f.name) + f.audio, "OK "}));
        // A list line has the name between size and playing time; the stat line above leaves it
        // out.
        expectedList.push_back("HINT f " + size(f.name) + " " + f.name + f.audio);
    }
    Lines listed = ask(*c, "list music");
    ASSERT_EQ(lastLine(listed), "OK list done");
    listed.pop_back();
    // The order of a directory listing isn't part of the test, so both sides are sorted.
    std::sort(listed.begin(), listed.end());
    std::sort(expectedList.begin(), expectedList.end());
    EXPECT_EQ(listed, expectedList);
}

TEST_F(AudioOverProtocol, SessionOfThreeTracksBurnsTheConvertedAudio) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    writeFile(daemon.exportDir + "/cd.wav", Clips::get().bytes("cd.wav"));
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    ASSERT_EQ(lastLine(ask(*c, "newSession album")), "OK ");
    putTrack(*c, "wav", Clips::get().bytes("tone48.wav"));
    const std::string inf = "Tracktitle=\t'Tone'\nPerformer=\t'Sine'\n";
    // Sent right after the first track and stored beside it as track001.inf; it doesn't use up a
    // track number, so the MP3 becomes track002.wav.
    c->send("putTrack inf " + std::to_string(inf.size()) + "\n" + inf);
    EXPECT_EQ(c->readReply(), Lines{"OK file stored"});
    putTrack(*c, "mp3", Clips::get().bytes("tone.mp3"));
    EXPECT_EQ(ask(*c, "linkTrack cd.wav wav"), Lines{"OK track linked"});
    EXPECT_EQ(ask(*c, "setDAO"), Lines{"OK "});
    const Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();

    const std::string dir = daemon.spoolDir + "/anna-album/";
    EXPECT_EQ(readFile(dir + "track001.inf"), inf);
    // cdrecord got the audio arguments and the three tracks, not the .inf file.
    const std::vector<std::string> args = loggedArguments(daemon.output(), "-pad");
    // Only the end of the command line is fixed here: "-dao" follows from setDAO, and the tracks
    // must stand in session order.
    const std::vector<std::string> payload = {"-pad",
                                              "-dao",
                                              "-text",
                                              "-useinfo",
                                              dir + "track001.wav",
                                              dir + "track002.wav",
                                              dir + "track003.wav"};
    // Has to be an ASSERT: with fewer arguments the subtraction below would point before the
    // beginning of `args`.
    ASSERT_GE(args.size(), payload.size()) << daemon.output();
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(payload.size()), args.end()),
              payload);
    for (int number = 1; number <= 3; ++number) {
        SCOPED_TRACE(number);
        char name[32];
        snprintf(name, sizeof name, "track%03d.wav", number);
        // For the linked third track this reads through the link. The rounding below adds zeros up
        // to the next full sector: 176400 bytes are exactly 75 sectors and stay as they are, while
        // 176404 would grow to 76 * 2352 = 178752.
        std::string pcm = pcmOfTrack(readFile(dir + name));
        ASSERT_FALSE(pcm.empty());
        // The disc holds whole 2352-byte sectors.
        pcm.resize((pcm.size() + 2351) / 2352 * 2352, '\0');
        // The simulator numbers its tracks with two digits, the spool with three, so the buffer is
        // filled anew.
        snprintf(name, sizeof name, "track%02d.cdda", number);
        const std::string written = readFile(daemon.simDir + "/audio/sr0/" + name);
        EXPECT_TRUE(written == pcm)
            << written.size() << " bytes written, " << pcm.size() << " expected";
    }
    // An audio burn is recorded with the letter A.
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" A OK"), std::string::npos);
}

}  // namespace
