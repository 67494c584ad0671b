// Uploads into a session: a file reaches its name only when every byte
// announced for it arrived; a cut or refused upload leaves no file, no part
// file and no bytes counted. Sizes a client announces are checked without
// overflow.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "protocol/Session.h"
#include "protocol/Store.h"
#include "support/ExceptionCapture.h"

using namespace protocoltest;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

class Upload : public ::testing::Test {
protected:
    Upload() {
        config->item(config->itemIndex("spoolDir")).activeValue = String(spool.path());
        config->maxMBytesInSpoolDir = 100;
        config->maxMBytesPerSession = 1;
        config->reservedMBytes = 0;
        config->imageOnTheFly = true;
        config->removeSessions = false;
        store = std::make_shared<Store>(Config::current());
        session = store->createSession(client.server->opener(), "joe", "up", true);
    }

    // A stream holding `bytes`, then its end.
    std::unique_ptr<InputStream> streamOf(const std::string& bytes) {
        const std::string path = data / std::to_string(++streams);
        writeFile(path, bytes);
        fds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return std::make_unique<InputStream>(fds.back().get(), 65536);
    }

    // The message of the Exception `step` raises; empty when none.
    static std::string failureOf(const std::function<void()>& step) {
        return testsupport::thrownMessage(step, "");
    }

    std::string track(const std::string& name) const { return spool / ("joe-up/" + name); }

    testsupport::TempDir spool, data;
    testsupport::ScopedConfig config;
    std::shared_ptr<Store> store;
    FakeConnection client;
    std::unique_ptr<Session> session;
    std::vector<UniqueFd> fds;
    int streams = 0;
};

TEST_F(Upload, AFileThatDidNotGetAllItsBytesIsNotKept) {
    // What a first, complete file leaves counted.
    long long consumed = 0;
    auto first = streamOf("kept");
    session->putFile("kept", first.get(), 4, 0644, 0, consumed);
    const long long keptBytes = store->spoolSizeBytes();
    ASSERT_EQ(keptBytes, 4);

    const std::string half(3000, 'h');
    // A whole first piece of 3000 bytes, then a second piece announced as
    // `second` bytes of which only 3000 arrive.
    auto twoPieces = [&](long long second) {
        long long read = 0;
        auto whole = streamOf(half);
        session->putFileStart("cut");
        session->putFileContinue(whole.get(), 3000, read);
        read = 0;
        auto more = streamOf(half);
        session->putFileContinue(more.get(), second, read);
    };
    const struct {
        const char* name;
        std::function<void()> upload;
        const char* failure;
    } cases[] = {
        {"putFile whose stream ends early",
         [&] {
             long long read = 0;
             auto in = streamOf(half);
             session->putFile("cut", in.get(), 6000, 0644, 0, read);
         },
         "unexpected end of inStream"},
        {"a second putFileContinue that ends early", [&] { twoPieces(5000); },
         "unexpected end of inStream"},
        {"a putFileContinue beyond the session's limit", [&] { twoPieces(1048576); },
         "session to big"},
        {"bytes from memory beyond the session's limit",
         [&] {
             session->putFileStart("cut");
             session->putFileContinue(half.data(), 3000);
             const std::string tooMuch(1048576, 'm');
             session->putFileContinue(tooMuch.data(), 1048576);
         },
         "session to big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { c.upload(); }), c.failure);
        // The upload ended with the failure: the connection ending or the
        // next upload cannot put it in place later.
        session->putFileEnd(0644, 0);
        EXPECT_FALSE(fileExists(track("track001/cut")));
        EXPECT_FALSE(fileExists(track(Session::kPartFile)));
        EXPECT_EQ(session->fileCount(), 1);
        EXPECT_EQ(session->sizeInBytes(), keptBytes);
        EXPECT_EQ(store->spoolSizeBytes(), keptBytes);
    }
    session.reset();
    EXPECT_FALSE(fileExists(track("track001/cut")));
    EXPECT_EQ(readFile(track("Dravnel.info")), "sizeInKBytes=1\nfiles=1\ntracks=1\n");
    EXPECT_EQ(readFile(track("track001/kept")), "kept");
}

// A track is written as it lies: a putTrack whose bytes do not all arrive
// leaves no new track file, and a continuation that breaks off leaves the
// track as it was before it.
TEST_F(Upload, ATrackPieceThatDidNotAllArriveIsTakenBack) {
    long long consumed = 0;
    session->newTrack("image", false);
    auto cut = streamOf(std::string(1000, 'i'));
    EXPECT_EQ(failureOf([&] { session->addTrackData(cut.get(), 4000, consumed); }),
              "unexpected end of inStream");
    EXPECT_FALSE(fileExists(track("track001.iso")));
    EXPECT_EQ(store->spoolSizeBytes(), 0);

    consumed = 0;
    auto whole = streamOf(std::string(1000, 'a'));
    session->addTrackData(whole.get(), 1000, consumed);
    consumed = 0;
    auto broken = streamOf(std::string(500, 'b'));
    EXPECT_EQ(failureOf([&] { session->addTrackData(broken.get(), 900, consumed); }),
              "unexpected end of inStream");
    EXPECT_EQ(readFile(track("track001.iso")), std::string(1000, 'a'));
    EXPECT_EQ(session->sizeInBytes(), 1000);
    EXPECT_EQ(store->spoolSizeBytes(), 1000);
}

TEST_F(Upload, AnnouncedSizesAreCheckedWithoutOverflow) {
    const long long largest = std::numeric_limits<long long>::max();
    const struct {
        long long bytes;
        bool fits;  // within maxMBytesPerSession = 1 with 1000 bytes stored
    } limits[] = {
        {0, true},
        {1048576 - 1000, true},
        {1048576 - 999, false},
        {largest, false},
        {largest - 500, false},
        {-1, false},
        {Session::kLargestDiscBytes, false},
    };
    session->putFileStart("base");
    session->putFileContinue(std::string(1000, 'b').data(), 1000);
    session->putFileEnd(-1, 0);
    for (const auto& c : limits)
        EXPECT_EQ(failureOf([&] { session->checkSizeLimit(c.bytes); }),
                  c.fits ? "" : "session to big")
            << c.bytes;

    const struct {
        long long bytes;
        bool possible;
    } announced[] = {
        {0, true},
        {Session::kLargestDiscBytes, true},
        {Session::kLargestDiscBytes + 1, false},
        {largest, false},
    };
    for (const auto& c : announced)
        EXPECT_EQ(failureOf([&] { Session::checkAnnouncedSize(c.bytes); }),
                  c.possible ? "" : "session to big")
            << c.bytes;

    // A placeholder larger than the room left is refused whole.
    EXPECT_EQ(failureOf([&] { session->putDummy("///... x *", "dummy", largest, 0644, 0); }),
              "session to big");
    EXPECT_FALSE(fileExists(track("track001/dummy")));
    EXPECT_EQ(store->spoolSizeBytes(), 1000);
}

// A stream that hands its bytes out in pieces of the given sizes (the last
// size repeating), as a socket does when the peer's writes arrive apart.
class PieceStream : public InputStream {
public:
    PieceStream(std::string bytes, std::vector<size_t> pieces)
        : InputStream(-1, 4 << 20), bytes(std::move(bytes)), pieces(std::move(pieces)) {}

    int fill() override {
        compactWhenConsumed();
        const size_t size = pieces[std::min(next, pieces.size() - 1)];
        ++next;
        const size_t n = std::min({size, bytes.size() - at, static_cast<size_t>(capacity - count)});
        std::memcpy(buffer.get() + count, bytes.data() + at, n);
        at += n;
        count += static_cast<int>(n);
        return static_cast<int>(n);
    }

private:
    std::string bytes;
    std::vector<size_t> pieces;
    size_t next = 0, at = 0;
};

TEST_F(Upload, EverySplitOfTheStreamGivesTheSameFile) {
    config->maxMBytesPerSession = 64;
    std::string bytes(3 * 1048576 + 4099, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    const struct {
        const char* name;
        std::vector<size_t> pieces;
    } splits[] = {
        {"byte by byte at first", {1, 1, 1, 5, 65536}},
        {"small pieces", {4096}},
        {"pieces just over the copy buffer", {1048577}},
        {"pieces just under the copy buffer", {1048575, 1, 1048575}},
        {"the whole stream at once", {4 << 20}},
        {"uneven pieces", {3, 1048576, 77, 2 << 20, 9}},
    };
    long long stored = 0;
    for (size_t i = 0; i < std::size(splits); ++i) {
        SCOPED_TRACE(splits[i].name);
        const std::string name = "split" + std::to_string(i);
        PieceStream in(bytes, splits[i].pieces);
        long long consumed = 0;
        session->putFile(name, &in, static_cast<long long>(bytes.size()), 0644, 0, consumed);
        EXPECT_EQ(consumed, static_cast<long long>(bytes.size()));
        EXPECT_TRUE(readFile(track("track001/" + name)) == bytes);
        stored += static_cast<long long>(bytes.size());
        EXPECT_EQ(store->spoolSizeBytes(), stored);
        EXPECT_EQ(session->sizeInBytes(), stored);
    }

    // A stream that ends inside the last piece leaves nothing and counts nothing.
    PieceStream cut(bytes.substr(0, bytes.size() - 1), {1048575, 3});
    long long consumed = 0;
    EXPECT_EQ(failureOf([&] {
                  session->putFile("cut", &cut, static_cast<long long>(bytes.size()), 0644, 0,
                                   consumed);
              }),
              "unexpected end of inStream");
    EXPECT_FALSE(fileExists(track("track001/cut")));
    EXPECT_EQ(store->spoolSizeBytes(), stored);
}

}  // namespace
