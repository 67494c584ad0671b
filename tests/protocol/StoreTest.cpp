// The store's arithmetic and its spool: session names, blocks and the
// spool's maximum, the scan, eviction order and sizes that never go below
// zero; the names sent back to clients.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolTestSupport.h"
#include "foundation/Exception.h"
#include "protocol/Session.h"
#include "protocol/Store.h"
#include "support/ExceptionCapture.h"

using namespace protocoltest;
using testsupport::fileExists;
using testsupport::writeFile;

namespace {

// Dashes and slashes inside either part become underscores, so the dash between user and name is
// the only one the function leaves. Dots may stay: with the user in front, ".." turns into
// "joe-..", an ordinary directory name.
TEST(StoreNamesTest, SessionIdentifiersStayOneComponent) {
    const struct {
        const char* user;
        const char* name;
        const char* identifier;
    } cases[] = {
        {"joe", "my-cd/1", "joe-my_cd_1"},
        {":Linux-joe", "0007", ":Linux_joe-0007"},
        {"joe", "..", "joe-.."},
        {"../..", "../etc", ".._..-.._etc"},
        {"", "", "-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Store::sessionIdentifier(c.user, c.name), c.identifier) << c.user << c.name;
    // The identifier as a whole ends at 64 characters. A user of 100 is cut to 63 plus the dash,
    // which leaves no room for the name; "joe-" takes 4 and leaves 60.
    const std::string longUser(100, 'u');
    EXPECT_EQ(Store::sessionIdentifier(longUser, "x"), std::string(63, 'u') + "-");
    EXPECT_EQ(Store::sessionIdentifier("joe", std::string(100, 'n')),
              "joe-" + std::string(60, 'n'));
}

// UTF-8 is decoded first: C3 A9 is the character E9 and gives %E9, while E2 82 AC is 20AC, too
// large for two digits, and gives %u20AC. The percent sign is encoded too, so that one in a name
// can't be taken for the start of an escape.
TEST(StoreNamesTest, NamesForClientsAreEncoded) {
    const struct {
        const char* name;
        const char* encoded;
    } cases[] = {
        {"plain.txt", "plain.txt"},  {"caf\xC3\xA9", "caf%E9"},
        {"\xE2\x82\xAC", "%u20AC"},  {"a b", "a%20b"},
        {"100%", "100%25"},          {"\xE9t\xE9", "%E9t%E9"},  // not UTF-8: byte by byte
        {"tab\tend~", "tab%09end~"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Session::encodeName(c.name), c.encoded) << c.name;
}

TEST(StoreQuotaTest, BlocksAndTheSpoolMaximum) {
    // Every started block counts in full, so 4097 bytes need 2 blocks of 4096, and a negative size
    // counts as none.
    const struct {
        long long bytes, blockSize, blocks;
    } blocks[] = {{0, 4096, 0}, {1, 4096, 1}, {4096, 4096, 1}, {4097, 4096, 2}, {-5, 512, 0}};
    for (const auto& c : blocks)
        EXPECT_EQ(Store::blocksOf(c.bytes, c.blockSize), c.blocks) << c.bytes;
    EXPECT_EQ(Store::kilobytesOf(1048577), 1025);
    EXPECT_EQ(Store::kilobytesOf(1048576), 1024);
    EXPECT_EQ(Store::maxSpoolSizeKB(4000, 800, 0), 4000 * 1024);
    // The third argument holds back that many times the second: 2 times 800 MB leaves 2400 of the
    // 4000 MB. The result is in KB.
    EXPECT_EQ(Store::maxSpoolSizeKB(4000, 800, 2), (4000 - 1600) * 1024);
}

// Tests write their sessions to a temporary spool first and then create the Store, because it
// takes its counts from what is on disk when it starts.
class SpoolTest : public ::testing::Test {
protected:
    SpoolTest() {
        config->item(config->itemIndex("spoolDir")).activeValue = String(spool.path());
        // A maximum of 1 MB with nothing reserved gives the 1024 KB that the sizes in the tests
        // are chosen around.
        config->maxMBytesInSpoolDir = 1;
        config->reservedMBytes = 0;
        config->imageOnTheFly = true;
        config->removeSessions = false;
    }

    // A closed session on disk of `sizeKB` KB, modified `age` seconds ago.
    void session(const std::string& name, int sizeKB, int age) {
        const std::string dir = spool / name;
        mkdir(dir.c_str(), 0700);
        writeFile(dir + "/Dravnel.info",
                  "sizeInKBytes=" + std::to_string(sizeKB) + "\nfiles=1\ntracks=1\n");
        // Must come last: creating the info file sets the directory's modification time to now,
        // and that time is what decides the eviction order.
        timeval times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
        utimes(dir.c_str(), times);
    }

    // Declared before config, so it is destroyed after it: the directory is still there when the
    // configuration is put back.
    testsupport::TempDir spool;
    testsupport::ScopedConfig config;
};

TEST_F(SpoolTest, TheScanCountsSessionDirectoriesOnly) {
    session("joe-a", 300, 10);
    session("joe-b", 200, 10);
    mkdir((spool / "joe-plain").c_str(), 0700);
    writeFile(spool / "joe-file", "x");
    auto store = std::make_shared<Store>(Config::current());
    // joe-plain has no info file and joe-file is no directory, so neither counts: 300 and 200 KB
    // make 500.
    EXPECT_EQ(store->sessionsOnDisk(), 2);
    EXPECT_EQ(store->spoolSizeKB(), 500);
    EXPECT_EQ(store->maxSizeKB(), 1024);
    // Listing takes every entry of the user's prefix.
    auto names = store->listSessions("joe", 100);
    // The listing promises no order, so it is sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "file", "plain"}));
    EXPECT_EQ(store->listSessions("joe", 1).size(), 1u);
}

TEST_F(SpoolTest, EvictionTakesTheLeastRecentlyModifiedFirst) {
    // Neither the order of creation nor that of the names matches the ages, so only the
    // modification time can pick joe-oldest.
    session("joe-newest", 400, 100);
    session("joe-oldest", 400, 300);
    session("joe-middle", 400, 200);
    auto store = std::make_shared<Store>(Config::current());
    ASSERT_EQ(store->spoolSizeKB(), 1200);
    // 1200 KB is above the maximum of 1024. Removing the oldest 400 leaves 800, which fits, so the
    // other two stay.
    store->freeSpace();
    EXPECT_FALSE(fileExists(spool / "joe-oldest"));
    EXPECT_TRUE(fileExists(spool / "joe-middle"));
    EXPECT_TRUE(fileExists(spool / "joe-newest"));
    EXPECT_EQ(store->spoolSizeKB(), 800);
    EXPECT_EQ(store->sessionsOnDisk(), 2);
}

TEST_F(SpoolTest, OpenSessionsStayAndTheSizeNeverGoesNegative) {
    session("joe-open", 1100, 500);
    session("joe-closed", 300, 100);
    auto store = std::make_shared<Store>(Config::current());
    FakeConnection client;
    // Passing false reopens the session on disk, hence its 1100 KB. It counts as open for as long
    // as this pointer holds it.
    auto open = store->createSession(client.server->opener(), "joe", "open", false);
    EXPECT_EQ(open->sizeInKBytes(), 1100);
    // The spool holds 1400 KB. Only the closed 300 may go, and the 1100 left are still above 1024,
    // so freeSpace throws, but after it has removed what it could.
    EXPECT_EQ("out of disk space", testsupport::thrownMessage([&] { store->freeSpace(); }));
    EXPECT_TRUE(fileExists(spool / "joe-open"));
    EXPECT_FALSE(fileExists(spool / "joe-closed"));

    // An info file that grew behind the store's back takes no more than
    // the store counted.
    writeFile(spool / "joe-other/Dravnel.info", "sizeInKBytes=999999\n");
    store->removeSession("joe-other");
    EXPECT_GE(store->spoolSizeKB(), 0);
    EXPECT_EQ("Cannot remove an active session.",
              testsupport::thrownMessage([&] { store->removeSession("joe-open"); }));
}

TEST_F(SpoolTest, AnEntryThatIsNoSessionIsRefused) {
    writeFile(spool / "joe-taken", "a plain file");
    auto store = std::make_shared<Store>(Config::current());
    FakeConnection client;
    // Even with true, for a new session, a plain file in the place of the directory makes the call
    // fail.
    EXPECT_EQ("Cannot get session directory.", testsupport::thrownMessage([&] {
                  store->createSession(client.server->opener(), "joe", "taken", true);
              }));
    // Its place in the session queue is gone again.
    auto session = store->createSession(client.server->opener(), "joe", "fresh", true);
    // An entry left by the failed attempt would make this 2.
    EXPECT_EQ(store->openSessions(), 1);
    session.reset();
    EXPECT_EQ(store->openSessions(), 0);
}

// The listing for the status page: who opened which session from where and
// when, as the connection stood at the open, with the size as it grows; a
// closed session leaves it. Read from another thread while a session grows.
TEST_F(SpoolTest, OpenSessionsAreListedWithUserPeerNameAndSize) {
    // The directory carries the cleaned identifier, with the dash of :Linux-bob as an underscore.
    // Reopening finds it under that name, while the listing shows the user as given.
    session(":Linux_bob-0002", 300, 10);
    auto store = std::make_shared<Store>(Config::current());
    FakeConnection ann, bob;
    // User and address have to be set before opener() is called, as the listing keeps what they
    // were at the open.
    ann.server->client.userId = "ann";
    ann.server->client.peerAddress = "10.0.0.5";
    bob.server->client.userId = ":Linux-bob";
    bob.server->client.peerAddress = "10.0.0.6";
    // Taken on both sides of the two opens, so each start time must fall between them.
    const time_t before = time(nullptr);
    auto annSession = store->createSession(ann.server->opener(), "ann", "cd1", true);
    auto bobSession = store->createSession(bob.server->opener(), ":Linux-bob", "0002", false);
    const time_t after = time(nullptr);
    // Later changes of the connection do not reach the listing.
    ann.server->client.userId = "someone else";

    // The sessions come in the order they were opened, which the index checks below rely on. Ann's
    // is new and starts at 0 bytes; bob's begins with the 300 KB of its info file.
    std::vector<Store::OpenSession> list = store->openSessionList();
    ASSERT_EQ(list.size(), 2u);
    const struct {
        const char* user;
        const char* peer;
        const char* name;
        long long sizeBytes;
    } expected[] = {{"ann", "10.0.0.5", "cd1", 0}, {":Linux-bob", "10.0.0.6", "0002", 300 * 1024}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(list[i].user, expected[i].user);
        EXPECT_EQ(list[i].peer, expected[i].peer);
        EXPECT_EQ(list[i].name, expected[i].name);
        EXPECT_EQ(list[i].sizeBytes, expected[i].sizeBytes);
        EXPECT_GE(list[i].started, before);
        EXPECT_LE(list[i].started, after);
    }

    std::atomic<bool> writing{true};
    // Asks for the list again and again while this thread writes, so the store has to guard both
    // its sessions and their sizes.
    std::thread reader([&] {
        while (writing.load())
            for (const Store::OpenSession& open : store->openSessionList())
                EXPECT_GE(open.sizeBytes, 0);
    });
    annSession->putFileStart("data.bin");
    const std::string block(1000, 'x');
    for (int i = 0; i < 50; ++i)
        annSession->putFileContinue(block.data(), static_cast<long long>(block.size()));
    annSession->putFileEnd(-1, 0);
    // The reader loops until this is cleared, so join would never return if it came first.
    writing = false;
    reader.join();
    list = store->openSessionList();
    ASSERT_EQ(list.size(), 2u);
    // 50 blocks of 1000 bytes.
    EXPECT_EQ(list[0].sizeBytes, 50000);

    bobSession.reset();
    list = store->openSessionList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "cd1");
    annSession.reset();
    EXPECT_TRUE(store->openSessionList().empty());
}

}  // namespace

// The spool's size is counted in bytes: whatever the pieces, a session's
// removal takes back exactly what its writes added, and a session of many
// small files does not count a kilobyte per file.
TEST_F(SpoolTest, TheSpoolSizeReturnsToWhatItWasAfterARemoval) {
    // Raises the fixture's 1 MB so that the limit on the spool plays no part here.
    config->maxMBytesInSpoolDir = 100;
    // The sizes are chosen so that rounding per file would show: 5000 files of one byte are 5 KB
    // in total, not 5000, and 3 files of 1025 bytes are 3075 bytes, so 4 KB and not 6.
    const struct {
        const char* name;
        int files;
        long long bytesPerFile;
        long long piece;  // bytes per write
    } cases[] = {
        {"five thousand one-byte files", 5000, 1, 1},
        {"files of just over a KB", 3, 1025, 1025},
        {"empty files", 4, 0, 1},
        {"one file in odd pieces", 1, 200000, 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew in each round, as the round removes it at its end. Its 7 KB are the base
        // that the size must return to.
        session("joe-earlier", 7, 10);
        auto store = std::make_shared<Store>(Config::current());
        ASSERT_EQ(store->spoolSizeBytes(), 7 * 1024);
        FakeConnection client;
        auto open = store->createSession(client.server->opener(), "joe", "many", true);
        const std::string data(static_cast<size_t>(c.piece), 'x');
        for (int i = 0; i < c.files; ++i) {
            open->putFileStart("f" + std::to_string(i));
            // The last piece may be shorter: 200000 bytes are 200 pieces of 999 and one of 200.
            // With empty files the loop never runs, and the file is only started and ended.
            for (long long done = 0; done < c.bytesPerFile; done += c.piece)
                open->putFileContinue(data.data(), std::min(c.piece, c.bytesPerFile - done));
            open->putFileEnd(-1, 0);
        }
        const long long total = c.files * c.bytesPerFile;
        EXPECT_EQ(store->spoolSizeBytes(), 7 * 1024 + total);
        EXPECT_EQ(store->spoolSizeKB(), 7 + Store::kilobytesOf(total));
        // An open session can't be removed, so it is closed first.
        open.reset();
        store->removeSession("joe-many");
        // Exactly the bytes added are gone again; a removal that went by whole KB would be off for
        // 5000 or 3075 bytes.
        EXPECT_EQ(store->spoolSizeBytes(), 7 * 1024);
        store->removeSession("joe-earlier");
        EXPECT_EQ(store->spoolSizeBytes(), 0);
        EXPECT_EQ(store->sessionsOnDisk(), 0);
    }
}

// A reopened session counts with its info file's size, and what it adds
// on top goes again when it is removed, also through a store started after
// it was written.
TEST_F(SpoolTest, AReopenedSessionTakesBackWhatItAdded) {
    config->maxMBytesInSpoolDir = 100;
    session("joe-again", 10, 10);
    auto store = std::make_shared<Store>(Config::current());
    FakeConnection client;
    auto open = store->createSession(client.server->opener(), "joe", "again", false);
    open->putFileStart("one");
    open->putFileContinue("1", 1);
    open->putFileEnd(-1, 0);
    // While the session is open its size is exact: 10240 bytes from the info file plus the one
    // just written.
    EXPECT_EQ(store->spoolSizeBytes(), 10 * 1024 + 1);
    open.reset();

    auto restarted = std::make_shared<Store>(Config::current());
    // The info file holds whole KB, so the 10241 bytes come back rounded up to 11. A new store
    // counts those 11264 bytes and takes the same number back on removal.
    EXPECT_EQ(restarted->spoolSizeBytes(), 11 * 1024);
    restarted->removeSession("joe-again");
    EXPECT_EQ(restarted->spoolSizeBytes(), 0);
    // The first store still has its own 10241 bytes on the books. It takes back what it counted
    // itself, so it reaches 0 although the other store has already removed the session.
    store->removeSession("joe-again");
    EXPECT_EQ(store->spoolSizeBytes(), 0);
}

// Rounding up by first adding 1023 or 4095 would overflow here. The largest value leaves a
// remainder for both sizes, so the result is the plain quotient plus one.
TEST(StoreQuotaTest, SizesNearTheLargestNumberDoNotOverflow) {
    const long long largest = std::numeric_limits<long long>::max();
    EXPECT_EQ(Store::kilobytesOf(largest), largest / 1024 + 1);
    EXPECT_EQ(Store::kilobytesOf(-5), 0);
    EXPECT_EQ(Store::blocksOf(largest, 4096), largest / 4096 + 1);
}
