// A session's audio tracks through the AudioConversion seam, with a stand-in
// converter: when tracks are closed, what goes through the converter and what
// is stored raw, the size limit on converted bytes, the connection kept in
// step after failures, and linkTrack's choice between a link and conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "foundation/InputStream.h"
#include "protocol/AudioConversion.h"
#include "protocol/Session.h"
#include "protocol/Store.h"
#include "support/ExceptionCapture.h"

using namespace protocoltest;
using testsupport::readFile;
using testsupport::thrownMessage;
using testsupport::writeFile;

namespace {

// Wraps each upload in brackets (repeated `growth` times) and ends a track
// with "<end>"; records what happens to the tracks.
class FakeConversion : public AudioConversion {
public:
    // Stands for the converter of one track. It reads the owner's flags at each call, so a test
    // can switch on a failure after the track has started. The owner must outlive it, since even
    // the destructor records an event there.
    class FakeTrack : public Track {
    public:
        FakeTrack(const FakeConversion& owner, std::string type)
            : owner(owner), type(std::move(type)) {}
        ~FakeTrack() override { owner.events.push_back("stop " + type); }
        void addData(InputStream& source, long long count, const std::string& trackPath,
                     TrackWrite& write) override {
            std::string data(static_cast<size_t>(count), '\0');
            int filled = 0;
            // One read may return less than asked for, so it goes on until count bytes are there
            // or the stream ends.
            for (int n; filled < count && (n = source.read(data.data(), filled,
                                                           static_cast<int>(count) - filled)) > 0;)
                filled += n;
            data.resize(static_cast<size_t>(filled));
            // Fails only after the bytes were taken from the stream, like a converter that breaks
            // off late; startTrack covers the one that does not start at all.
            if (owner.failAfterReading)
                throw new Exception("unexpected end of converter");
            std::string out;
            for (int i = 0; i < owner.growth; ++i)
                out += "[" + data + "]";
            // Opened for appending on each call, so the pieces of a continued track follow one
            // another in the file: "[one][two]".
            UniqueFd fd(open(trackPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
            // Written through the session's TrackWrite rather than straight to the file, which
            // lets the session count the converted bytes and refuse those over its limit.
            write.write(out.data(), static_cast<int>(out.size()), fd.get());
        }
        // Returns the reason of a failure, or an empty string when the track ended well. "<end>"
        // is written in both cases.
        std::string close(const std::string& trackPath, TrackWrite& write) override {
            owner.events.push_back("close " + trackPath.substr(trackPath.rfind('/') + 1));
            UniqueFd fd(open(trackPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
            write.write("<end>", 5, fd.get());
            return owner.failOnClose ? "decoder failed" : "";
        }

    private:
        const FakeConversion& owner;
        std::string type;
    };

    std::unique_ptr<Track> startTrack(const std::string& type) const override {
        // Throws before a track object exists, so neither a close nor a stop is recorded for it.
        if (type == "ogg" && refuseOgg)
            throw new Exception("ogg123Path does not exist");
        return std::make_unique<FakeTrack>(*this, type);
    }
    // Decides by the path alone and never opens the file; a test picks the answer through the
    // file's name.
    bool isCDAudioWav(const std::string& path) const override {
        return path.find("cd-format") != std::string::npos;
    }

    // Mutable because startTrack is const and the tracks hold only a const reference to their
    // owner.
    mutable std::vector<std::string> events;
    bool failAfterReading = false;
    bool failOnClose = false;
    bool refuseOgg = false;
    int growth = 1;
};

class AudioSession : public ::testing::Test {
protected:
    AudioSession() {
        config->item(config->itemIndex("spoolDir")).activeValue = String(spool.path());
        config->maxMBytesInSpoolDir = 100;
        config->reservedMBytes = 0;
        // Keeps the session's directory after the session ends, so the tests can read the files
        // that its end has closed.
        config->removeSessions = false;
        config->maxMBytesPerSession = 1;
        AudioConversion::install(&conversion);
        // Built after the settings above, since it is given the current configuration at this
        // point.
        store = std::make_shared<Store>(Config::current());
        session = store->createSession(client.server->opener(), "joe", "album", true);
    }
    ~AudioSession() override {
        // The session goes first: its end closes a track still open, which calls into the
        // converter that is uninstalled next.
        session.reset();
        AudioConversion::install(nullptr);
    }

    // Track data from a file standing in for the connection: `data`, then
    // the next command line.
    void upload(const std::string& type, const std::string& data, long long announced = -1) {
        // The "noop" line stands behind the data. If the session takes exactly the announced
        // bytes, that line is what remains in rest.
        writeFile(spool / "upload", data + "noop\n");
        UniqueFd fd(open((spool / "upload").c_str(), O_RDONLY | O_CLOEXEC));
        InputStream in(fd.get(), 16384);
        // "continue" adds to the track already open. When newTrack throws, consumed and rest keep
        // the values of the upload before.
        if (type != "continue")
            session->newTrack(type, false);
        consumed = 0;
        const long long bytes = announced < 0 ? static_cast<long long>(data.size()) : announced;
        try {
            session->addTrackData(&in, bytes, consumed);
        } catch (Exception*) {
            // What is left is read after a failure too, so a test can check that the connection is
            // still in step; the exception then goes on to the caller.
            rest = readRest(in);
            throw;
        }
        rest = readRest(in);
    }
    static std::string readRest(InputStream& in) {
        std::string all;
        char buffer[256];
        for (int n; (n = in.read(buffer, 0, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    std::string file(const std::string& name) const {
        return readFile(spool / ("joe-album/" + name));
    }

    testsupport::TempDir spool;
    testsupport::ScopedConfig config;
    FakeConversion conversion;
    FakeConnection client;
    std::shared_ptr<Store> store;
    std::unique_ptr<Session> session;
    long long consumed = 0;
    std::string rest;
};

// Each of the three ways to close a track is used once: the next upload, firstTrack as a burn
// calls it, and the end of the session.
TEST_F(AudioSession, TracksCloseAtTheNextTrackAtTheBurnAndAtTheEnd) {
    EXPECT_TRUE(session->convertsAudio());
    upload("mp3", "one");
    upload("continue", "two");
    EXPECT_EQ(rest, "noop\n");
    // The CD-Text file of the track closes it and is stored as it comes.
    upload("inf", "Tracktitle='One'\n");
    EXPECT_EQ(file("track001.wav"), "[one][two]<end>");
    EXPECT_EQ(file("track001.inf"), "Tracktitle='One'\n");
    upload("wav", "three");
    // Besides asking for the first track, this call closes the open one; "<end>" is in
    // track002.wav right after it.
    ASSERT_TRUE(session->firstTrack());
    EXPECT_EQ(file("track002.wav"), "[three]<end>");
    upload("ogg", "four");
    session.reset();
    EXPECT_EQ(file("track003.wav"), "[four]<end>");
    // Each converter is closed before it is destroyed, and the "inf" upload starts none.
    EXPECT_EQ(conversion.events,
              (std::vector<std::string>{"close track001.wav", "stop mp3", "close track002.wav",
                                        "stop wav", "close track003.wav", "stop ogg"}));
    // The CD-Text file counts neither as a track nor as a file. The three tracks hold 15, 12 and
    // 11 bytes, yet the size shows as 1 KB, so it is rounded up.
    EXPECT_EQ(readFile(spool / "joe-album/Dravnel.info"), "sizeInKBytes=1\nfiles=0\ntracks=3\n");
}

TEST_F(AudioSession, ConverterFailureHasReadAllAnnouncedBytes) {
    conversion.failAfterReading = true;
    EXPECT_EQ(thrownMessage([&] { upload("mp3", std::string(3000, 'x')); }),
              "unexpected end of converter");
    EXPECT_EQ(consumed, 3000);
    EXPECT_EQ(rest, "noop\n");
    // The short track marks the session, also once later tracks went well.
    conversion.failAfterReading = false;
    upload("wav", "fine");
    // firstTrack still succeeds after a failed conversion; only conversionFailure tells that the
    // session is damaged.
    ASSERT_TRUE(session->firstTrack());
    EXPECT_EQ(session->conversionFailure(), "unexpected end of converter");
}

TEST_F(AudioSession, DecoderFailureAtTheCloseMarksTheSession) {
    upload("mp3", "one");
    EXPECT_EQ(session->conversionFailure(), "");
    // Set while the first track is open, so it is the close of that track, caused by the next
    // upload, that fails.
    conversion.failOnClose = true;
    // Closed by the next track: the failure is kept, the upload goes on.
    upload("wav", "two");
    EXPECT_EQ(session->conversionFailure(), "decoder failed");
    // No "<end>" yet, because the second track is still open here.
    EXPECT_EQ(file("track002.wav"), "[two]");
}

TEST_F(AudioSession, TracksWhoseDecodersEndWellLeaveNoFailure) {
    upload("mp3", "one");
    upload("ogg", "two");
    // Closes the ogg track; the mp3 track was closed by the upload after it. Both ends are
    // therefore covered by the check below.
    ASSERT_TRUE(session->firstTrack());
    EXPECT_EQ(session->conversionFailure(), "");
}

TEST_F(AudioSession, SizeLimitCountsTheConvertedBytes) {
    // 600 KB in becomes 1.2 MB out: over the 1 MB limit of the session.
    conversion.growth = 2;
    // 614400 bytes come in and would fit into 1048576. Doubled and with brackets they become
    // 1228804, which do not.
    EXPECT_EQ(thrownMessage([&] { upload("mp3", std::string(600 * 1024, 'x')); }),
              "session to big");
    EXPECT_EQ(consumed, 600 * 1024);
    EXPECT_EQ(rest, "noop\n");
    // The refused write adds nothing to the size, though all of the upload was read.
    EXPECT_EQ(session->sizeInBytes(), 0);
}

TEST_F(AudioSession, TrackWhoseDecoderDidNotStartTakesNoRawBytes) {
    conversion.refuseOgg = true;
    EXPECT_EQ(thrownMessage([&] { upload("ogg", "four"); }), "ogg123Path does not exist");
    // No track is open after the failed start, so the data is refused, but its 4 bytes are still
    // read to keep the connection in step.
    EXPECT_EQ(thrownMessage([&] { upload("continue", "more"); }), "cannot store track");
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(rest, "noop\n");
    EXPECT_EQ(file("track001.wav"), "");
}

TEST_F(AudioSession, LinkTrackLinksCDFormatWavAndConvertsTheRest) {
    const std::string exports = spool / "exports";
    mkdir(exports.c_str(), 0700);
    writeFile(exports + "/cd-format.wav", "CD");
    writeFile(exports + "/other.wav", "48k");
    writeFile(exports + "/song.mp3", "mp3 data");
    session->linkTrack(exports + "/cd-format.wav", "wav");
    session->linkTrack(exports + "/other.wav", "wav");
    // The type is accepted in capitals as well.
    session->linkTrack(exports + "/song.mp3", "MP3");
    // The CD-format name read as MP3 is decoded all the same.
    session->linkTrack(exports + "/cd-format.wav", "mp3");
    // Ends the session so that the last track, track004.wav, is closed before its file is read.
    session.reset();
    char target[4096] = {};
    // readlink adds no terminator. The zeroed buffer and the byte held back make sure there is
    // one.
    ASSERT_GT(readlink((spool / "joe-album/track001.wav").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, (exports + "/cd-format.wav").c_str());
    EXPECT_EQ(readFile(spool / "joe-album/track002.wav"), "[48k]<end>");
    EXPECT_EQ(readFile(spool / "joe-album/track003.wav"), "[mp3 data]<end>");
    EXPECT_EQ(readFile(spool / "joe-album/track004.wav"), "[CD]<end>");

    session = store->createSession(client.server->opener(), "joe", "album", false);
    // A directory is refused with the same message as a file that does not exist.
    for (const std::string& source : {exports + "/missing.mp3", exports})
        EXPECT_EQ(thrownMessage([&] { session->linkTrack(source, "ogg"); }),
                  "Cannot open track " + source + " on the server");
}

TEST_F(AudioSession, WithoutTheConversionAudioIsRefused) {
    // The session was created while the converter was installed, so this also shows that the
    // session looks for it at each call and not just at its start.
    AudioConversion::install(nullptr);
    EXPECT_FALSE(session->convertsAudio());
    writeFile(spool / "song.mp3", "mp3 data");
    EXPECT_EQ(thrownMessage([&] { session->linkTrack(spool / "song.mp3", "mp3"); }),
              "no audio CD support");
}

}  // namespace
