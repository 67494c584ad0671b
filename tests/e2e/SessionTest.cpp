// Spool sessions over the wire: opening, reopening and the queue for session
// entries, uploads byte for byte (also across a killed daemon), the size
// limit, eviction under a small spool, and names sent back to clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// A reply without the 199 lines that tell a waiting client the writers' states.
Lines withoutWriterStates(Lines lines) {
    // rfind with position 0 can match at the start of the line only, so a line that has "199 "
    // further on is kept.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("199 ", 0) == 0; }),
                lines.end());
    return lines;
}

// Each test gets its own daemon, spool and accounts file. SetUp does not start the daemon, so a
// test can choose its limits or replace the accounts first and then call startDaemon.
class SessionOverProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":anna@example.org\n", 0600);
    }
    // A daemon that still runs must end with status 0, so each test also checks an orderly stop.
    // One that a test has already stopped is left alone.
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    void startDaemon(const std::string& extraConfig = "") {
        config = "logLevel = 5\n" + extraConfig;
        daemon.writeConfig(config);
        daemon.start();
        // Tests connect right after this call, so it returns only when the line with the uid has
        // been seen in the output or the wait has failed.
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    // A greeted client at protocol level 4, logged in as anna unless anonymous.
    std::unique_ptr<TcpClient> client(bool login = true) {
        // Empty credentials stand for no login, which leaves the client anonymous.
        return protocolClient(daemon.port, 4, login ? "anna Anna-Pass-1" : "");
    }

    // The command line, then the bytes in pieces of `piece` bytes.
    static Lines upload(TcpClient& c, const std::string& line, const std::string& data,
                        size_t piece = 7919) {
        // Line and data form one stream that is cut without regard to where the line ends. The
        // first piece usually holds the command and the start of the data, so the daemon must not
        // lose bytes that arrive together with a command.
        const std::string all = line + "\n" + data;
        for (size_t done = 0; done < all.size(); done += piece)
            c.send(all.substr(done, piece));
        // The reply is read only after the last byte is sent, also when the daemon refuses the
        // command. A refusal must therefore not keep it from taking the rest of the data.
        return c.readReply();
    }

    static Lines putFile(TcpClient& c, const std::string& path, const std::string& data) {
        // The announced size is taken from the data itself, so this helper never sends fewer or
        // more bytes than it promises. Tests that need a mismatch write the command line
        // themselves.
        return upload(c, "putFile " + path + " " + std::to_string(data.size()) + " 644 0", data);
    }

    static std::string randomBytes(size_t size, unsigned seed) {
        // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in
        // each run and a failure can be repeated.
        std::mt19937 generator(seed);
        std::string bytes(size, '\0');
        for (char& c : bytes)
            c = static_cast<char>(generator());
        return bytes;
    }

    std::string sessionDir(const std::string& name) const {
        // This fits sessions of the account anna only: "backup" lies in anna-backup. Anonymous
        // sessions and other accounts have their paths spelled out in their tests.
        return daemon.spoolDir + "/anna-" + name;
    }

    static off_t sizeOf(const std::string& path) {
        // A missing file gives -1 rather than 0, so it differs from an empty file, and a loop that
        // waits for a size can start before the file exists.
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
    }

    static void setModified(const std::string& path, time_t when) {
        // The two entries are the access time and the modification time, both in whole seconds.
        timeval times[2] = {{when, 0}, {when, 0}};
        utimes(path.c_str(), times);
    }

    DaemonHarness daemon;
    std::string config;
};

// The figures of a reopened session continue from its info file. The test writes numbers there
// that do not match the one stored file, so a recount of the directory would give a different
// result.
TEST_F(SessionOverProtocol, ReopenedSessionAddsToItsSizeFilesAndTracks) {
    startDaemon();
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession backup"), Lines{"OK "});
    EXPECT_EQ(putFile(*c, "docs/a.txt", std::string(2000, 'a')), Lines{"OK file stored"});
    EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});

    // The info file of an earlier daemon: 100 KB, 3 files, 1 track.
    writeFile(sessionDir("backup") + "/Dravnel.info", "sizeInKBytes=100\nfiles=3\ntracks=1\n");
    // The hints repeat the figures just written to the info file, although only docs/a.txt is on
    // the disc.
    EXPECT_EQ(ask(*c, "openSession backup"), (Lines{"HINT files 3", "HINT tracks 1", "OK "}));
    EXPECT_EQ(putFile(*c, "b.txt", std::string(2000, 'b')), Lines{"OK file stored"});
    EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});

    // The 2000 bytes of b.txt count as 2 KB, so 100 becomes 102. One more file makes 4, and the
    // track opened for it makes 2.
    EXPECT_EQ(readFile(sessionDir("backup") + "/Dravnel.info"),
              "sizeInKBytes=102\nfiles=4\ntracks=2\n");
    EXPECT_EQ(readFile(sessionDir("backup") + "/track001/docs/a.txt"), std::string(2000, 'a'));
    // The reopened session writes to a new track and leaves track001 as it was.
    EXPECT_EQ(readFile(sessionDir("backup") + "/track002/b.txt"), std::string(2000, 'b'));
    EXPECT_EQ(ask(*c, "getSessionInfo backup"), (Lines{"HINT files 4", "HINT tracks 2", "OK "}));
    EXPECT_EQ(ask(*c, "getSessionInfo"), Lines{"ERR in command getSessionInfo"});
    // The client gets its own name for the session back, without the account in front of it.
    EXPECT_EQ(ask(*c, "listSessions"), (Lines{"HINT backup", "OK "}));
}

TEST_F(SessionOverProtocol, SizeLimitRefusesBeforeReadingAndTheConnectionStaysInStep) {
    startDaemon("maxMBytesPerSession = 1\n");
    auto c = client();
    // Without a session the announced bytes are read and dropped too.
    EXPECT_EQ(putFile(*c, "x", "noop\nnoop\n"), Lines{"ERR no open session"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
    // 10 is exactly the length of the two noop lines with their line ends, so a correct daemon is
    // back at the start of a command afterwards.
    EXPECT_EQ(upload(*c, "putFileContinue 10", "noop\nnoop\n"), Lines{"ERR no open session"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});

    EXPECT_EQ(ask(*c, "newSession limit"), Lines{"OK "});
    // One byte more than 1 MB, which is 1048576. The bytes are line ends, so any left unread would
    // end a command line each.
    std::string tooBig(1048577, '\n');
    EXPECT_EQ(putFile(*c, "big", tooBig), Lines{"ERR session to big"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
    EXPECT_FALSE(fileExists(sessionDir("limit") + "/track001/big"));
    // Exactly 1 MB is still allowed, and it fits only if the refused upload before it was not
    // counted.
    EXPECT_EQ(putFile(*c, "big", std::string(1048576, 'z')), Lines{"OK file stored"});
    EXPECT_EQ(sizeOf(sessionDir("limit") + "/track001/big"), 1048576);
    // The session is now full, so even a single byte is too much.
    EXPECT_EQ(putFile(*c, "one", "1"), Lines{"ERR session to big"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
}

TEST_F(SessionOverProtocol, FileCommandsAndTheirChecks) {
    startDaemon();
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession files"), Lines{"OK "});
    const std::string track = sessionDir("files") + "/track001";
    // The missing parent d is made along with d/sub.
    EXPECT_EQ(ask(*c, "mkdir d/sub 755 1000000000"), Lines{"OK directory created"});
    EXPECT_EQ(putFile(*c, "d/sub/inner", "inner"), Lines{"OK file stored"});
    // putFileStart over a directory replaces it by the file.
    EXPECT_EQ(ask(*c, "putFileStart d"), Lines{"OK file created"});
    // The two parts of 5 and 3 bytes are appended in the order sent, which gives the 8 bytes
    // checked below.
    EXPECT_EQ(upload(*c, "putFileContinue 5", "12345"), Lines{"OK file continued"});
    EXPECT_EQ(upload(*c, "putFileContinue 3", "678"), Lines{"OK file continued"});
    // The mode and the modification time come with the end of the upload, so they can be checked
    // only after this call.
    EXPECT_EQ(ask(*c, "putFileEnd 600 1000000000"), Lines{"OK file closed"});
    EXPECT_EQ(readFile(track + "/d"), "12345678");
    struct stat info {};
    ASSERT_EQ(stat((track + "/d").c_str(), &info), 0);
    // The mask removes the file type from st_mode and leaves the permission bits with setuid,
    // setgid and sticky.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_mtime, 1000000000);

    EXPECT_EQ(putFile(*c, "gone", "x"), Lines{"OK file stored"});
    EXPECT_EQ(ask(*c, "remove gone"), Lines{"OK file removed"});
    EXPECT_FALSE(fileExists(track + "/gone"));

    // These commands fail for an unsafe path, a missing argument, a dummy too small for its label
    // or a missing open file. For putDummy the header "///... 10 label *" alone would take 17
    // characters, more than the 10 asked for.
    const struct {
        const char* line;
        const char* reply;
    } refused[] = {
        {"putFileStart a/../../escape", "ERR file name contains /../"},
        {"mkdir ../up 755 0", "ERR file name contains /../"},
        {"remove ..", "ERR file name contains /../"},
        {"mkdir x 755", "ERR error in command"},
        {"putFileEnd 644", "ERR error in command"},
        {"putDummy p 10 644 0 label", "ERR error in command"},
        {"putFileContinue 1", "ERR no open file"},
    };
    for (const auto& step : refused) {
        // This command announces a byte, so the byte has to follow. Otherwise the first byte of
        // the next command could be taken for it.
        if (std::string(step.line) == "putFileContinue 1") {
            EXPECT_EQ(upload(*c, step.line, "x"), Lines{step.reply});
        } else {
            EXPECT_EQ(ask(*c, step.line), Lines{step.reply}) << step.line;
        }
    }
    EXPECT_FALSE(fileExists(daemon.spoolDir + "/escape"));

    // A link on the way (as linkFile makes them) is never followed.
    ASSERT_EQ(symlink(daemon.exportDir.c_str(), (track + "/out").c_str()), 0);
    // The link leads out of the spool to the export directory, where the file must not turn up.
    // The noop after it shows that the refused byte was read all the same.
    EXPECT_EQ(putFile(*c, "out/x", "x"), Lines{"ERR file name contains link"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
    EXPECT_FALSE(fileExists(daemon.exportDir + "/x"));
}

// A directory that cannot be made or a file that cannot be removed is an
// error for the client, not a silent OK.
TEST_F(SessionOverProtocol, MkdirAndRemoveReportWhatFails) {
    startDaemon();
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession failing"), Lines{"OK "});
    const std::string track = sessionDir("failing") + "/track001";
    EXPECT_EQ(putFile(*c, "plain", "a file"), Lines{"OK file stored"});
    EXPECT_EQ(ask(*c, "mkdir kept 755 0"), Lines{"OK directory created"});
    EXPECT_EQ(putFile(*c, "kept/inner", "inner"), Lines{"OK file stored"});

    // Pins kept/inner: without write permission on its directory for other
    // users, or with the immutable attribute for root.
    const bool root = geteuid() == 0;
    const std::string inner = track + "/kept/inner";
    if (root) {
        // Not every file system or container allows the attribute. Without it nothing would make
        // the removal fail, so the test is skipped.
        if (runProgram({"/usr/bin/chattr", "+i", inner}).status != 0)
            GTEST_SKIP() << "chattr +i does not work here";
    } else {
        // Removing an entry needs write permission on its directory. 0500 takes that away but
        // still lets the file be read for the check at the end.
        ASSERT_EQ(chmod((track + "/kept").c_str(), 0500), 0);
    }
    // The destructor undoes the pin on every way out of the test, also when an ASSERT returns
    // early. Otherwise the pinned file could not be removed with the rest of the temporary tree.
    // It runs before TearDown and before the fixture's members are destroyed.
    struct Unpin {
        bool root;
        std::string inner, dir;
        ~Unpin() {
            if (root)
                runProgram({"/usr/bin/chattr", "-i", inner});
            else
                chmod(dir.c_str(), 0700);
        }
    } unpin{root, inner, track + "/kept"};

    const struct {
        const char* line;
        const char* reply;
    } steps[] = {
        // A file stands where the parent directory should be.
        {"mkdir plain/sub 755 0", "ERR cannot create directory"},
        {"mkdir plain 755 0", "ERR cannot create directory"},
        {"remove kept/inner", "ERR cannot remove file"},
        {"remove kept", "ERR cannot remove file"},
        // What works still answers OK; a name that is not there is no failure.
        {"mkdir new/deeper 755 1000000000", "OK directory created"},
        {"remove new", "OK file removed"},
        {"remove absent", "OK file removed"},
    };
    // The order counts: new/deeper has to be made before "remove new" can show that a directory
    // goes with all it contains.
    for (const auto& step : steps)
        EXPECT_EQ(ask(*c, step.line), Lines{step.reply}) << step.line;
    // A mkdir over a file fails and keeps the file, unlike putFileStart, which replaces a
    // directory.
    EXPECT_EQ(readFile(track + "/plain"), "a file");
    EXPECT_EQ(readFile(inner), "inner");
    EXPECT_FALSE(fileExists(track + "/new"));
}

TEST_F(SessionOverProtocol, NamesSentToClientsAreEncoded) {
    startDaemon("useUTF8 = on\n");
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession dummy"), Lines{"OK "});
    // é, the euro sign, a blank and a percent sign.
    EXPECT_EQ(ask(*c, "putDummy p.dat 100 644 0 a%u00E9%u20AC%20%25z"), Lines{"OK dummy created"});
    // U+00E9 fits into one byte and is written as %E9, while U+20AC does not and keeps the %u
    // form. The blank and the percent sign stay encoded, so the label remains one word in the
    // header.
    const std::string header = "///... 100 a%E9%u20AC%20%25z *";
    // The header takes 30 characters, and 70 zero bytes fill the file up to the 100 asked for.
    EXPECT_EQ(readFile(sessionDir("dummy") + "/track001/p.dat"),
              header + std::string(100 - header.size(), '\0'));
}

TEST_F(SessionOverProtocol, SessionQueueAndActiveSessions) {
    startDaemon("maxOpenSessions = 2\n");
    auto first = client();
    auto second = client();
    auto third = client();
    EXPECT_EQ(ask(*first, "newSession one"), Lines{"OK "});
    EXPECT_EQ(ask(*second, "newSession two"), Lines{"OK "});
    // The reply is not complete until a place is free, so the line is only sent here. ask would
    // wait for an end that comes after first has closed its session.
    third->sendLine("newSession three");
    std::string line;
    ASSERT_TRUE(third->readLine(line));
    EXPECT_EQ(line, "HINT rank 1");
    // While it waits it sees only the writers' states.
    while (third->readLine(line, 300))
        EXPECT_EQ(line.rfind("199 1 ", 0), 0u) << line;
    EXPECT_EQ(ask(*first, "closeSession"), Lines{"OK "});
    // States may still have been sent between the rank and the final OK, so they are filtered out
    // before the comparison.
    EXPECT_EQ(withoutWriterStates(third->readReply()), Lines{"OK "});

    // The same identifier cannot be open twice.
    EXPECT_EQ(ask(*second, "closeSession"), Lines{"OK "});
    EXPECT_EQ(ask(*first, "openSession three"), Lines{"ERR The session ID is already active."});
    // Session two was closed without a file, so it can be reopened with zero counts. With three
    // still open, both places are taken again and the next client has to queue.
    EXPECT_EQ(ask(*first, "openSession two"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}));

    // A client that cancels its wait leaves the queue.
    auto fourth = client();
    fourth->sendLine("newSession four");
    ASSERT_TRUE(fourth->readLine(line));
    EXPECT_EQ(line, "HINT rank 1");
    fourth->sendLine("cancel");
    EXPECT_EQ(withoutWriterStates(fourth->readReply()),
              Lines{"ERR Waiting for session cancelled."});
    // The cancel ends the wait but not the connection, which goes on taking commands.
    EXPECT_EQ(ask(*fourth, "noop"), Lines{"OK "});
    EXPECT_EQ(ask(*third, "closeSession"), Lines{"OK "});
    // With the place of three free again, the client that cancelled gets a session at once,
    // without a rank.
    EXPECT_EQ(ask(*fourth, "newSession four"), Lines{"OK "});
}

TEST_F(SessionOverProtocol, AnonymousSessionsAreNamedByConnectionAndRemovedAtTheEnd) {
    startDaemon();
    auto c = client(false);
    EXPECT_EQ(ask(*c, "system Linux"), Lines{"OK "});
    EXPECT_EQ(ask(*c, "user noID joe/x"), Lines{"OK "});
    // The name is the connection's number, whatever the client asks for.
    EXPECT_EQ(ask(*c, "newSession ../../etc"), Lines{"OK "});
    std::vector<std::string> entries;
    // The slash of joe/x has become an underscore, so the client's words cannot add a directory
    // level. The connection's number is not known in advance, so the first few are tried and
    // exactly one must match.
    for (const char* name : {":Linux_joe_x-0000", ":Linux_joe_x-0001", ":Linux_joe_x-0002"})
        if (fileExists(daemon.spoolDir + "/" + name))
            entries.push_back(name);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(ask(*c, "quit"), Lines{"OK "});
    EXPECT_TRUE(c->waitClosed());
    // The daemon may remove the session only after the connection is closed, so the test allows it
    // up to 100 waits of 20 ms, about 2 seconds.
    for (int i = 0; i < 100 && fileExists(daemon.spoolDir + "/" + entries[0]); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fileExists(daemon.spoolDir + "/" + entries[0]));
}

// An anonymous client whose system and user words spell an account's name
// ("john" and "smith" for the account john_smith) shares no session with
// that account: neither lists, inspects or opens the other's sessions.
TEST_F(SessionOverProtocol, AnonymousAndAccountSessionsStayApart) {
    // This replaces the file SetUp wrote, so anna does not exist here. That is why the clients
    // below are made without a login.
    writeFile(daemon.configDir + "/accounts",
              "john_smith:" + Accounts::storedForm("John-Pass-1") + ":john@example.org\n", 0600);
    startDaemon();
    auto account = client(false);
    EXPECT_EQ(ask(*account, "login john_smith John-Pass-1"), Lines{"OK LOGIN completed"});
    EXPECT_EQ(ask(*account, "newSession proj"), Lines{"OK "});
    EXPECT_EQ(putFile(*account, "a.txt", "abc"), Lines{"OK file stored"});
    EXPECT_EQ(ask(*account, "closeSession"), Lines{"OK "});

    auto anonymous = client(false);
    EXPECT_EQ(ask(*anonymous, "system john"), Lines{"OK "});
    EXPECT_EQ(ask(*anonymous, "user noID smith"), Lines{"OK "});
    EXPECT_EQ(ask(*anonymous, "newSession"), Lines{"OK "});
    // Two files here against one in the account's session: the counts tell in each reply whose
    // session was looked at.
    EXPECT_EQ(putFile(*anonymous, "b.txt", "b"), Lines{"OK file stored"});
    EXPECT_EQ(putFile(*anonymous, "c.txt", "c"), Lines{"OK file stored"});
    std::string number;  // the anonymous session's name: its connection number
    // The leading colon is all that sets this directory apart from those of the account
    // john_smith.
    for (const char* name : {"0000", "0001", "0002", "0003"})
        if (fileExists(daemon.spoolDir + "/:john_smith-" + name))
            number = name;
    ASSERT_FALSE(number.empty());

    // Files make the one data track.
    auto info = [](int files) {
        return Lines{"HINT files " + std::to_string(files),
                     files ? "HINT tracks 1" : "HINT tracks 0", "OK "};
    };
    // The listings and inspections come before the openSession steps, since opening a name can add
    // a session. The account opens the anonymous number and gets zero counts, so it has not
    // reached the anonymous session with its 2 files.
    const struct {
        bool fromAccount;
        std::string command;
        Lines reply;
    } cases[] = {
        {false, "listSessions", {"HINT " + number, "OK "}},
        {false, "getSessionInfo proj", info(0)},
        {false, "getSessionInfo " + number, info(2)},
        {true, "listSessions", {"HINT proj", "OK "}},
        {true, "getSessionInfo " + number, info(0)},
        {true, "getSessionInfo proj", info(1)},
        // An anonymous client always opens its own session, whatever it names.
        {false, "openSession proj", info(2)},
        {true, "openSession " + number, info(0)},
        {true, "openSession proj", info(1)},
        {false, "listSessions", {"HINT " + number, "OK "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.fromAccount ? "account: " : "anonymous: ") + c.command);
        EXPECT_EQ(ask(c.fromAccount ? *account : *anonymous, c.command), c.reply);
    }
}

TEST_F(SessionOverProtocol, EvictionTakesTheOldestClosedSessionNeverAnOpenOne) {
    // The spool holds 1024 KB. keep, old and newer take 100 + 400 + 400 = 900 KB, so each further
    // 400 KB needs one session removed.
    startDaemon("maxMBytesInSpoolDir = 1\nmaxMBytesPerSession = 2\nreservedMBytes = 0\n");
    auto keeper = client();
    auto c = client();
    EXPECT_EQ(ask(*keeper, "newSession keep"), Lines{"OK "});
    EXPECT_EQ(putFile(*keeper, "k", std::string(100 * 1024, 'k')), Lines{"OK file stored"});
    for (const char* name : {"old", "newer"}) {
        EXPECT_EQ(ask(*c, std::string("newSession ") + name), Lines{"OK "});
        EXPECT_EQ(putFile(*c, "f", std::string(400 * 1024, 'f')), Lines{"OK file stored"});
        EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
    }
    const time_t now = time(nullptr);
    // The times are set after all uploads, as writing into the directories would change them
    // again. keep is made the oldest, so a choice by age alone would take the open session first.
    setModified(sessionDir("keep"), now - 3000);
    setModified(sessionDir("old"), now - 2000);
    setModified(sessionDir("newer"), now - 1000);

    EXPECT_EQ(ask(*c, "newSession fresh"), Lines{"OK "});
    // 900 + 400 is over 1024 KB. Without old it is 900 again, so newer may stay.
    EXPECT_EQ(putFile(*c, "a", std::string(400 * 1024, 'a')), Lines{"OK file stored"});
    EXPECT_FALSE(fileExists(sessionDir("old")));
    EXPECT_TRUE(fileExists(sessionDir("newer")));
    // The same sum comes up a second time, and now newer is the oldest closed session.
    EXPECT_EQ(putFile(*c, "b", std::string(400 * 1024, 'b')), Lines{"OK file stored"});
    EXPECT_FALSE(fileExists(sessionDir("newer")));
    // Only open sessions are left.
    EXPECT_EQ(putFile(*c, "c", std::string(300 * 1024, 'c')), Lines{"ERR out of disk space"});
    EXPECT_TRUE(fileExists(sessionDir("keep") + "/track001/k"));
    EXPECT_TRUE(fileExists(sessionDir("fresh") + "/track001/b"));
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
}

TEST_F(SessionOverProtocol, EveryUploadedByteArrivesUnchanged) {
    startDaemon();
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession data"), Lines{"OK "});
    // An empty file, a single byte, sizes just around 16384, and 50 MB for an upload that arrives
    // in many reads.
    const size_t sizes[] = {0, 1, 16383, 16384, 16385, 50u << 20};
    unsigned seed = 1;
    for (size_t size : sizes) {
        const std::string data = randomBytes(size, seed++);
        const std::string name = "f" + std::to_string(size);
        ASSERT_EQ(upload(*c, "putFile " + name + " " + std::to_string(size) + " 644 0", data,
                         size > 100000 ? 65521 : 7919),
                  Lines{"OK file stored"})
            << size;
        // The comparison is done inside EXPECT_TRUE so that a failure prints the size and not up
        // to 50 MB of random bytes.
        EXPECT_TRUE(readFile(sessionDir("data") + "/track001/" + name) == data) << size;

        // The same in pieces through putFileStart/putFileContinue/putFileEnd.
        ASSERT_EQ(ask(*c, "putFileStart p" + name), Lines{"OK file created"});
        const size_t piece = 12347;
        // The second condition lets an empty file through once, so putFileContinue 0 is tried as
        // well. For 16383 bytes the loop sends 12347 and then 4036.
        for (size_t done = 0; done < size || done == 0; done += piece) {
            const std::string part = data.substr(done, piece);
            ASSERT_EQ(upload(*c, "putFileContinue " + std::to_string(part.size()), part, 4099),
                      Lines{"OK file continued"});
            if (size == 0)
                break;
        }
        ASSERT_EQ(ask(*c, "putFileEnd 644 0"), Lines{"OK file closed"});
        EXPECT_TRUE(readFile(sessionDir("data") + "/track001/p" + name) == data) << size;
    }
}

TEST_F(SessionOverProtocol, KilledDuringAnUploadTheSpoolStaysSound) {
    startDaemon();
    {
        auto c = client();
        EXPECT_EQ(ask(*c, "newSession crash"), Lines{"OK "});
        EXPECT_EQ(putFile(*c, "done", std::string(5000, 'd')), Lines{"OK file stored"});
        // 50 MB are announced but only 8 MB sent, so the upload cannot be complete when the daemon
        // is killed.
        c->sendLine("putFile half 52428800 644 0");
        c->send(std::string(8 << 20, 'h'));
        const std::string part = sessionDir("crash") + "/Dravnel.part";
        // The data grows in Dravnel.part, outside the track. The loop waits up to 5 seconds for 4
        // MB of it, so the kill hits a daemon that has really begun to write.
        for (int i = 0; i < 500 && sizeOf(part) < (4 << 20); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(sizeOf(part), 4 << 20);
        // SIGKILL cannot be caught, so no cleanup runs and the spool stays exactly as it was at
        // that moment. The result of the stop is not checked, since a killed process does not end
        // with status 0.
        daemon.signal(SIGKILL);
        daemon.stop();
    }
    // The info file already counts the finished upload, 5000 bytes as 5 KB, and nothing of the
    // unfinished one.
    const std::string info = readFile(sessionDir("crash") + "/Dravnel.info");
    EXPECT_EQ(info, "sizeInKBytes=5\nfiles=1\ntracks=1\n");

    // The same configuration and spool are used again, so the totals awaited next come from what
    // the killed daemon left on the disc.
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("sessionsTotal=1, sizeInKBytes = 5,")) << daemon.output();
    auto c = client();
    EXPECT_EQ(ask(*c, "openSession crash"), (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
    EXPECT_FALSE(fileExists(sessionDir("crash") + "/track001/half"));
    // After the session is reopened, the partial file is gone as well.
    EXPECT_FALSE(fileExists(sessionDir("crash") + "/Dravnel.part"));
    EXPECT_EQ(readFile(sessionDir("crash") + "/track001/done"), std::string(5000, 'd'));
}

// Sizes no disc can hold, up to the largest number and beyond, are refused
// at once: nothing is read for them and nothing is stored.
TEST_F(SessionOverProtocol, ImpossibleSizesAreRefusedAtOnce) {
    startDaemon("maxMBytesPerSession = 8\n");
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession huge"), Lines{"OK "});
    // The sizes go up to the largest signed 64-bit number and past it, where adding to the used
    // space would overflow or the number could not be read at all.
    const struct {
        const char* line;
        const char* reply;
    } steps[] = {
        {"putFile huge.bin 9223372036854775807 644 0", "ERR session to big"},
        {"putFile huge.bin 99999999999999999999 644 0", "ERR session to big"},
        {"putFile huge.bin 8547991553 644 0", "ERR session to big"},
        {"putTrack image 9223372036854775807", "ERR session to big"},
        {"putDummy d.bin 9223372036854775807 644 0 label", "ERR session to big"},
        {"putFileStart huge.bin", "OK file created"},
        {"putFileContinue 9223372036854775807", "ERR session to big"},
        {"noop", "OK "},
    };
    for (const auto& step : steps) {
        // No data follows the line. A daemon that tried to read the announced bytes would wait for
        // them, and the reply would not come in the time given. The final noop shows that it still
        // expects a command.
        c->sendLine(step.line);
        EXPECT_EQ(c->readReply(5000), Lines{step.reply}) << step.line;
    }
    // putFileStart was answered with OK, but the file was never finished, so nothing stands under
    // its name.
    EXPECT_FALSE(fileExists(sessionDir("huge") + "/track001/huge.bin"));
    EXPECT_FALSE(fileExists(sessionDir("huge") + "/track001/d.bin"));
    EXPECT_FALSE(fileExists(sessionDir("huge") + "/track002.iso"));
    // The session's own limit still holds.
    EXPECT_EQ(putFile(*c, "nine", std::string(9 << 20, '9')), Lines{"ERR session to big"});
    // None of the refused sizes was counted, so the session still has room.
    EXPECT_EQ(putFile(*c, "small", "small"), Lines{"OK file stored"});
}

// A client that goes away in the middle of an upload leaves no file under
// the name it was sending, and the session counts only what arrived whole.
TEST_F(SessionOverProtocol, ACutUploadIsNotKept) {
    startDaemon();
    const struct {
        const char* name;
        const char* lines;
    } cases[] = {
        {"putFile", "putFile half 100000 644 0\n"},
        {"putFileContinue", "putFileStart half\nputFileContinue 100000\n"},
    };
    for (const auto& cut : cases) {
        SCOPED_TRACE(cut.name);
        {
            // The client is destroyed at the end of this block, which closes the connection after
            // 40000 of the 100000 announced bytes.
            auto c = client();
            // In the second round the name exists already. newSession starts it afresh, as the
            // count of 1 file below would otherwise be 2.
            EXPECT_EQ(ask(*c, "newSession cut"), Lines{"OK "});
            EXPECT_EQ(putFile(*c, "done", std::string(5000, 'd')), Lines{"OK file stored"});
            c->send(cut.lines + std::string(40000, 'h'));
        }
        auto c = client();
        Lines reopened;
        // The session stays active until the daemon has noticed the closed connection, so that one
        // error is retried for up to 100 waits of 50 ms. Any other reply ends the loop and is
        // checked.
        for (int i = 0; i < 100; ++i) {
            reopened = ask(*c, "openSession cut");
            if (reopened != Lines{"ERR The session ID is already active."})
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(reopened, (Lines{"HINT files 1", "HINT tracks 1", "OK "}));
        EXPECT_FALSE(fileExists(sessionDir("cut") + "/track001/half"));
        EXPECT_FALSE(fileExists(sessionDir("cut") + "/Dravnel.part"));
        EXPECT_EQ(readFile(sessionDir("cut") + "/Dravnel.info"),
                  "sizeInKBytes=5\nfiles=1\ntracks=1\n");
        // Closed here so that newSession in the next round does not find the session active.
        EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
    }
}

// The status page's spool figure: many small files count their bytes, not a
// kilobyte each, and once their session is removed the figure is back at 0.
TEST_F(SessionOverProtocol, TheSpoolFigureIsBackAtZeroAfterTheRemoval) {
    startDaemon("maxMBytesInSpoolDir = 12\nmaxMBytesPerSession = 8\nreservedMBytes = 0\n");
    // Each call opens its own connection and reads until no more lines come. A page without the
    // figure gives -1, so it cannot pass for an empty spool.
    auto spoolUsedMB = [&] {
        TcpClient web(daemon.port);
        web.send("GET /status.json HTTP/1.0\r\n\r\n");
        std::string all, line;
        while (web.readLine(line, 5000))
            all += line + "\n";
        std::smatch found;
        if (!std::regex_search(all, found, std::regex("\"spoolUsedMB\"\\s*:\\s*(\\d+)")))
            return -1;
        return std::stoi(found[1]);
    };
    {
        auto c = client();
        // Without a name the session leaves the spool with the connection.
        EXPECT_EQ(ask(*c, "newSession"), Lines{"OK "});
        // 5000 files of one byte are far less than 1 MB and show as 0. Counted as a kilobyte each
        // they would come to more than 4 MB.
        const int kFiles = 5000, kBatch = 250;
        for (int first = 0; first < kFiles; first += kBatch) {
            std::string batch;
            for (int i = first; i < first + kBatch; ++i)
                batch += "putFile f" + std::to_string(i) + " 1 644 0\nx";
            // A batch of 250 uploads goes out at once, each data byte directly followed by the
            // next command. Reading the replies per batch keeps the number of unread ones small.
            c->send(batch);
            for (int i = first; i < first + kBatch; ++i)
                ASSERT_EQ(c->readReply(), Lines{"OK file stored"}) << i;
        }
        EXPECT_EQ(spoolUsedMB(), 0);
        EXPECT_EQ(ask(*c, "quit"), Lines{"OK "});
        EXPECT_TRUE(c->waitClosed());
    }
    // The removal may follow a little after the connection is closed, so the figure is polled for
    // about 5 seconds. The start value makes the check fail if no figure was ever read.
    int used = -1;
    for (int i = 0; i < 100; ++i) {
        used = spoolUsedMB();
        if (used == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(used, 0);
    // The whole spool is there for the next client.
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession next"), Lines{"OK "});
    // 7 MB stay under the 8 MB allowed for one session, so only a spool still counted as used
    // could refuse them.
    EXPECT_EQ(putFile(*c, "seven", std::string(7 << 20, '7')), Lines{"OK file stored"});
}

}  // namespace
