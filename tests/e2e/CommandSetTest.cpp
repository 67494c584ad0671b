// The rest of the command set over the wire: the option commands, projects,
// the export directory (list, stat, links, checksum listings), tracks,
// unknown command lines, and a battery of paths and names that try to reach
// outside the daemon's directories.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// Drives a running daemon through its line protocol and compares its replies, and the files and
// links it leaves on disk, with expected values. SetUp lays out an account, an export tree and a
// directory outside it before the daemon exists; a test then calls startDaemon, opens connections
// with client() and exchanges one command and one reply at a time through ask(). Replies are taken
// in order on a connection, so data left unread after a refused command would disturb the answers
// that follow. TearDown stops a daemon that is still running and requires exit status 0.
class CommandSet : public ::testing::Test {
protected:
    void SetUp() override {
        // The stored form is derived from the same password that client() logs in with, so the two
        // must change together.
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":anna@example.org\n", 0600);
        binDir = daemon.path("bin");
        mkdir(binDir.c_str(), 0755);
        // The export directory: files of 1, 1 and 1500 bytes, links that
        // stay inside and links that lead out, an image and a song.
        makeDir(daemon.exportDir + "/docs");
        writeFile(daemon.exportDir + "/docs/a.txt", "a");
        writeFile(daemon.exportDir + "/docs/b.txt", "b");
        writeFile(daemon.exportDir + "/docs/c.bin", std::string(1500, 'c'));
        writeFile(daemon.exportDir + "/image.iso", "ISO image");
        writeFile(daemon.exportDir + "/song.mp3", "not really");
        makeDir(daemon.path("secret"));
        writeFile(daemon.path("secret/file.txt"), "secret");
        // The three links cover three cases: an absolute target outside, a relative target
        // outside, and a target that is the export directory itself. Relative targets resolve from
        // the directory holding the link, so ../secret is the sibling made above.
        symlink("/", (daemon.exportDir + "/escape").c_str());
        symlink("../secret/file.txt", (daemon.exportDir + "/outlink").c_str());
        symlink(".", (daemon.exportDir + "/loop").c_str());
    }
    void TearDown() override {
        // A daemon that never started, or has already ended, is left alone; one that still runs
        // must end with status 0.
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    void startDaemon(const std::string& extraConfig = "") {
        // maxCopies = 3 is the bound behind the setCopies cases: 2 is accepted, 99 is refused.
        // extraConfig comes last and has to bring its own line ends.
        daemon.writeConfig("logLevel = 5\nmaxCopies = 3\nbinDir = " + binDir + "\n" + extraConfig);
        daemon.start();
        // The daemon's output is polled for this text before a test connects. ASSERT_TRUE needs a
        // function returning void, so this helper cannot hand back a result.
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    std::unique_ptr<TcpClient> client(bool login = true) {
        // An empty login string gives a connection without an account, which the tests use as the
        // anonymous client.
        return protocolClient(daemon.port, 4, login ? "anna Anna-Pass-1" : "");
    }

    static void makeDir(const std::string& path) { mkdir(path.c_str(), 0755); }
    static std::string realPath(const std::string& path) {
        char buffer[PATH_MAX];
        // realpath resolves every link and dot component and fails when the path does not exist.
        // The empty string then stands for failure, which no comparison with an existing path can
        // match.
        return realpath(path.c_str(), buffer) ? buffer : "";
    }
    static std::string linkTarget(const std::string& path) {
        char buffer[PATH_MAX];
        // readlink gives the stored target text without following it and adds no terminating zero,
        // so the string is built from the returned length.
        ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
        return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
    }
    static bool isLink(const std::string& path) {
        struct stat info {};
        // lstat looks at the link itself; stat would follow it and report the type of the target.
        return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
    }
    static long long sizeOf(const std::string& path) {
        struct stat info {};
        // stat follows links, so for a link this is the size of its target. -1 marks a path that
        // cannot be examined.
        return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
    }
    static std::string md5sum(const std::string& path) {
        // The sum comes from the system's own md5sum, independent of the daemon. Its output starts
        // with the 32 hex digits, followed by the file name, which is cut off.
        return runProgram({findProgram("md5sum"), path}).out.substr(0, 32);
    }
    std::string track(const std::string& session, const std::string& name) const {
        // Spool sessions of this account are directories named anna-<session>, so track("links",
        // "track002.iso") is <spoolDir>/anna-links/track002.iso.
        return daemon.spoolDir + "/anna-" + session + "/" + name;
    }

    DaemonHarness daemon;
    std::string binDir;
};

TEST_F(CommandSet, OptionCommandsAnswerWithTheirFinalLines) {
    startDaemon("verify = 0\n");
    auto c = client();
    // Accepted and refused forms of a command stand side by side, so the table pins argument
    // checks as well as the exact reply text, including the blank after a bare OK.
    const struct {
        const char* line;
        const char* reply;
    } steps[] = {
        {"setCopies 2", "OK "},
        {"setCopies 0", "ERR missing or invalid argument"},
        {"setCopies 99", "ERR missing or invalid argument"},
        {"setCopies", "ERR missing or invalid argument"},
        {"setSpeed 48", "OK "},
        {"setSpeed x", "ERR missing or invalid argument"},
        {"setVolumeID ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "OK "},
        {"setVolumeID", "ERR setVolumeID <ID>"},
        {"setWriteProtection k1 k2", "ERR setWriteProtection <key>"},
        {"setAcceptKey", "ERR setAcceptKey <key>"},
        {"setAcceptKey 0123456789012345678901234567890123456789", "OK "},
        {"setMedium CD-R", "OK "},
        {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"},
        {"setBootImage /boot.img", "OK "},
        {"setBootImage ../boot.img", "ERR file name contains /../"},
        {"setBootImage", "ERR setBootImage <filename>"},
        {"setProjectInfo a b c d", "OK "},
        {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>"},
        {"setVerify", "ERR not supported"},
        {"setOverburn", "OK "},
        {"setWaitForEmptyCD", "OK "},
        {"setWriter", "OK "},
        {"setdao", "OK "},
        {"setRockRidge extra words", "OK "},
        {"getSessionInfo", "ERR in command getSessionInfo"},
        {"resetOptions", "OK "},
    };
    // All steps share one connection, so a refusal must leave it usable for the next line.
    // Comparing whole Lines also fails on an extra line before or after the expected one.
    for (const auto& step : steps)
        EXPECT_EQ(ask(*c, step.line), Lines{step.reply}) << step.line;
}

TEST_F(CommandSet, ProjectsAreRecordedReplayedAndListed) {
    startDaemon();
    auto c = client();
    EXPECT_EQ(ask(*c, "saveProject p1"), Lines{"OK "});
    EXPECT_EQ(ask(*c, "add a b"), Lines{"OK "});
    EXPECT_EQ(ask(*c, "MKDIR x"), Lines{"OK "});
    // list is answered from the export directory while a project is being recorded, and the file
    // check below shows that it leaves no line in the project.
    EXPECT_EQ(ask(*c, "list docs"),
              (Lines{"HINT f 1 a.txt", "HINT f 1 b.txt", "HINT f 1500 c.bin", "OK list done"}));
    const std::string file = daemon.projectsDir + "/anna/p1";
    // The recorded lines must already be readable here, with the command words and their case kept
    // as sent.
    EXPECT_EQ(readFile(file), "add a b\nMKDIR x\n");
    // Any other command closes the file; the vocabulary is then unknown.
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
    // The same word was accepted a moment ago; with the project closed it is refused and, as the
    // next check shows, not appended.
    EXPECT_EQ(ask(*c, "add c d"), Lines{"ERR unknown command"});
    EXPECT_EQ(readFile(file), "add a b\nMKDIR x\n");

    EXPECT_EQ(ask(*c, "loadProject p1"), (Lines{"HINT add a b", "HINT MKDIR x", "OK "}));
    EXPECT_EQ(ask(*c, "loadProject none"),
              Lines{"ERR Cannot open " + daemon.projectsDir + "/anna/none"});

    // The figures come from the spool session of the same name.
    EXPECT_EQ(ask(*c, "saveProject my%20project"), Lines{"OK "});
    EXPECT_EQ(ask(*c, "newSession p1"), Lines{"OK "});
    // 2000 bytes are 1.95 KB, which the listing rounds up to the final 2 in the figures of p1. No
    // session is named "my project", so its figures stay 0.
    c->send("putFile f 2000 644 0\n" + std::string(2000, 'f'));
    EXPECT_EQ(c->readReply(), Lines{"OK file stored"});
    EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
    struct stat p1 {
    }, mine{};
    // The modification times are read from disk because they vary from run to run; they form the
    // last field of each HINT line. Nothing writes to either project between here and the listing.
    ASSERT_EQ(stat(file.c_str(), &p1), 0);
    ASSERT_EQ(stat((daemon.projectsDir + "/anna/my project").c_str(), &mine), 0);
    EXPECT_EQ(ask(*c, "listProjects"),
              (Lines{"HINT my%20project 0 0 0 " + std::to_string(mine.st_mtime),
                     "HINT p1 1 1 2 " + std::to_string(p1.st_mtime), "OK "}));

    auto anonymous = client(false);
    EXPECT_EQ(ask(*anonymous, "saveProject p1"), Lines{"ERR Not logged in."});
    // Anonymous connections never see the projects of an account.
    EXPECT_EQ(ask(*anonymous, "listProjects"),
              Lines{"ERR Cannot open the directory " + daemon.projectsDir + "/:unknown"});
}

TEST_F(CommandSet, StatAndListDoNotFollowLinksOutOrInCircles) {
    startDaemon();
    auto c = client();
    // "up" leads back to the export directory, so a walk that followed it would go docs, up, docs,
    // up without end; "out" leads to the root of the file system. They are made before
    // sizeOf(docs) is taken, since new entries can change a directory's size.
    symlink("..", (daemon.exportDir + "/docs/up").c_str());
    symlink("/", (daemon.exportDir + "/docs/out").c_str());
    const std::string docs = daemon.exportDir + "/docs";
    // The size of a directory depends on the file system, so it is measured here instead of being
    // written as a constant.
    EXPECT_EQ(ask(*c, "stat docs"),
              (Lines{"HINT d " + std::to_string(sizeOf(docs)) + " treeSizeKB 31000000004", "OK "}));
    EXPECT_EQ(ask(*c, "stat docs/c.bin"), (Lines{"HINT f 1500", "OK "}));
    EXPECT_EQ(ask(*c, "stat song.mp3"), (Lines{"HINT f 10 MP3 0", "OK "}));
    EXPECT_EQ(ask(*c, "stat docs/missing"), Lines{"ERR does not exist"});
    // loop points at the export directory itself, so the path stays inside after resolving and
    // must give the same answer as the direct one.
    EXPECT_EQ(ask(*c, "stat loop/docs"), ask(*c, "stat docs"));
    // A link inside is shown as what it leads to, one leading out as nothing.
    EXPECT_EQ(
        ask(*c, "list docs/"),
        (Lines{"HINT f 1 a.txt", "HINT f 1 b.txt", "HINT f 1500 c.bin", "HINT f 0 out",
               "HINT d " + std::to_string(sizeOf(daemon.exportDir)) + " up", "OK list done"}));
    EXPECT_EQ(ask(*c, "list docs/a.txt"), Lines{"ERR not a directory"});
    EXPECT_EQ(ask(*c, "list"), Lines{"ERR error in command"});
}

TEST_F(CommandSet, LinksAndTracksPointIntoTheExportDirectory) {
    startDaemon();
    auto c = client();
    // Linking needs an open session; the same line succeeds two steps later, once newSession has
    // been answered.
    EXPECT_EQ(ask(*c, "linkFile docs/a.txt d/a"), Lines{"ERR no open session"});
    EXPECT_EQ(ask(*c, "newSession links"), Lines{"OK "});
    // The directory d does not exist yet and is created inside the track along with the link.
    EXPECT_EQ(ask(*c, "linkFile docs/a.txt d/a"), Lines{"OK file linked"});
    const std::string linked = track("links", "track001/d/a");
    ASSERT_TRUE(isLink(linked));
    // The link holds the fully resolved source path, so it is compared with realPath and not with
    // the path as the client gave it.
    EXPECT_EQ(linkTarget(linked), realPath(daemon.exportDir + "/docs/a.txt"));
    // Once a link is there, no path may pass through it.
    c->send("putFile d/a/x 1 644 0\nx");
    EXPECT_EQ(c->readReply(), Lines{"ERR file name contains link"});
    // The refused putFile still had one data byte behind its line. Had the daemon left it unread,
    // this command would arrive as "xnoop" and be unknown.
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});

    EXPECT_EQ(
        ask(*c, "linkFile missing.txt m"),
        Lines{"ERR The file " + daemon.exportDir + "/missing.txt does not exist on the server"});
    // The tools/ prefix is looked up in binDir, as the path in the error shows, and not in the
    // export directory. The same command succeeds once the file exists there.
    EXPECT_EQ(ask(*c, "linkFile tools/MD5Verify.jar MD5Verify.jar"),
              Lines{"ERR The file " + binDir + "/MD5Verify.jar does not exist on the server"});
    writeFile(binDir + "/MD5Verify.jar", "jar");
    EXPECT_EQ(ask(*c, "linkFile tools/MD5Verify.jar MD5Verify.jar"), Lines{"OK file linked"});
    EXPECT_EQ(linkTarget(track("links", "track001/MD5Verify.jar")), binDir + "/MD5Verify.jar");
    EXPECT_EQ(ask(*c, "linkFile a"), Lines{"ERR error in command"});

    // The files linked so far share track001, so this image becomes the second track, with its
    // type as the extension.
    EXPECT_EQ(ask(*c, "linkTrack image.iso iso"), Lines{"OK track linked"});
    EXPECT_EQ(linkTarget(track("links", "track002.iso")),
              realPath(daemon.exportDir + "/image.iso"));
    EXPECT_EQ(ask(*c, "linkTrack missing.iso image"),
              Lines{"ERR Track " + daemon.exportDir + "/missing.iso does not exist on the server"});
    // MP3 decoding is off unless configured.
    EXPECT_EQ(ask(*c, "linkTrack song.mp3 mp3"), Lines{"ERR no MP3 decoding"});
    EXPECT_EQ(ask(*c, "linkTrack docs dir"), Lines{"ERR error in command"});
    // The refused linkTrack commands use up no track number: nothing named track003 exists yet,
    // and the next stored image becomes track003.iso.
    EXPECT_FALSE(fileExists(track("links", "track003")));

    // putTrack stores an image; MP3 data needs MP3 decoding.
    c->send("putTrack iso 5\nIMAGE");
    EXPECT_EQ(c->readReply(), Lines{"OK file stored"});
    EXPECT_EQ(readFile(track("links", "track003.iso")), "IMAGE");
    c->send("putTrack mp3 10\nnoop\nnoop\n");
    EXPECT_EQ(c->readReply(), Lines{"ERR no MP3 decoding"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
    EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
    // The three tracks are the directory track001 and the two images. The two files linked into
    // track001 do not count under files, and the total of a few bytes is rounded up to 1 KB.
    EXPECT_EQ(readFile(daemon.spoolDir + "/anna-links/Dravnel.info"),
              "sizeInKBytes=1\nfiles=0\ntracks=3\n");
}

TEST_F(CommandSet, Md5ListingMatchesMd5sum) {
    startDaemon();
    const std::string tree = daemon.exportDir + "/tree";
    makeDir(tree);
    makeDir(tree + "/sub");
    makeDir(tree + "/sub/deeper");
    writeFile(tree + "/a.txt", "hello\n");
    writeFile(tree + "/name with blank.txt", "x");
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 generator(7);
    // 2560 KB is two full steps of 1024 KB and a rest of 512 KB, which gives the three 711 lines
    // expected for this file.
    std::string big(2560 * 1024, '\0');
    for (char& byte : big)
        byte = static_cast<char>(generator());
    writeFile(tree + "/sub/b.bin", big);
    // An empty file is the lower edge: it still gets a progress line, with 0 KB, and a checksum
    // line.
    writeFile(tree + "/sub/deeper/c", "");

    auto c = client();
    EXPECT_EQ(ask(*c, "newSession sums"), Lines{"OK "});
    // Entries come in name order and directories are descended into, so a.txt precedes "name with
    // blank.txt" and sub comes last. Sizes are rounded up, 6 bytes giving 1 KB. Names are the
    // destination path without its leading slash, with blanks encoded so that a name stays one
    // word.
    const Lines expected = {
        "711 1 KB",
        "710 " + md5sum(tree + "/a.txt") + "  t/tree/a.txt",
        "711 1 KB",
        "710 " + md5sum(tree + "/name with blank.txt") + "  t/tree/name%20with%20blank.txt",
        "711 1024 KB",
        "711 1024 KB",
        "711 512 KB",
        "710 " + md5sum(tree + "/sub/b.bin") + "  t/tree/sub/b.bin",
        "711 0 KB",
        "710 " + md5sum(tree + "/sub/deeper/c") + "  t/tree/sub/deeper/c",
        "OK file linked",
    };
    EXPECT_EQ(ask(*c, "linkFile tree /t/tree MD5"), expected);
    // For a single file the listing shows just the destination name, 1500 bytes round up to 2 KB,
    // and the md5 keyword works in lower case too.
    EXPECT_EQ(ask(*c, "linkFile docs/c.bin c md5"),
              (Lines{"711 2 KB", "710 " + md5sum(daemon.exportDir + "/docs/c.bin") + "  c",
                     "OK file linked"}));
}

TEST_F(CommandSet, UnknownCommandsAreKeptInConsecutiveLineStrFiles) {
    startDaemon();
    auto c = client();
    // The line is 11 + 900 = 911 characters, long but below the 1024 bytes of a lineStr file, so
    // it is kept whole as one command.
    const std::string longLine = "frobnicate " + std::string(900, 'L');
    EXPECT_EQ(ask(*c, longLine), Lines{"ERR unknown command"});
    EXPECT_EQ(ask(*c, "zap"), Lines{"ERR unknown command"});
    char first[64], second[64];
    // The name carries the daemon's process id, padded to at least four digits, and a counter that
    // starts at 000 and rises with the next unknown command.
    snprintf(first, sizeof first, "/lineStr/pid%04d.000", static_cast<int>(daemon.pid));
    snprintf(second, sizeof second, "/lineStr/pid%04d.001", static_cast<int>(daemon.pid));
    // The file has a fixed length of 1024 bytes: the 911 characters of the line and 113 zero
    // bytes. "zap" below is followed by 1021.
    EXPECT_EQ(readFile(daemon.logDir + first),
              longLine + std::string(1024 - longLine.size(), '\0'));
    EXPECT_EQ(readFile(daemon.logDir + second), "zap" + std::string(1021, '\0'));
}

// Every path or name a client can give: nothing outside the session, export,
// project and log directories is created, read, listed or linked, and every
// refusal is one ERR line after which the connection answers in step.
TEST_F(CommandSet, TraversalBatteryReachesNothingOutside) {
    startDaemon("anonymousUse = on\n");
    const std::string mixed = daemon.exportDir + "/mixed";
    makeDir(mixed);
    writeFile(mixed + "/ok.txt", "ok");
    // From mixed the target climbs two levels, out of the export directory, to the secret file.
    // The directory thus holds one ordinary file and one link that leads out, and linking it with
    // md5 must be refused because of the link.
    symlink("../../secret/file.txt", (mixed + "/leak").c_str());
    // Everything of the tree but the directories the daemon may write.
    const std::set<std::string> allowed = {daemon.spoolDir,    daemon.exportDir,
                                           daemon.projectsDir, daemon.logDir,
                                           daemon.simDir,      daemon.path("daemon.out")};
    // The lambda calls itself for subdirectories, so it needs a named std::function that it can
    // capture by reference.
    std::function<void(const std::string&, std::set<std::string>&)> collect =
        [&](const std::string& dir, std::set<std::string>& found) {
            DIR* handle = opendir(dir.c_str());
            if (!handle)
                return;
            while (dirent* entry = readdir(handle)) {
                const std::string name = entry->d_name;
                const std::string path = dir + "/" + name;
                // "." and ".." must be skipped, or the recursion would never end.
                if (name == "." || name == ".." || allowed.count(path))
                    continue;
                found.insert(path);
                // readdir reports a symbolic link as a link and not as a directory, so links are
                // recorded by path but never entered.
                if (entry->d_type == DT_DIR)
                    collect(path, found);
            }
            closedir(handle);
        };
    std::set<std::string> before;
    // The snapshot is taken when all fixtures are in place and before the first client connects,
    // so a difference at the end comes from the commands.
    collect(daemon.root.path(), before);

    // 300 characters exceed the 255 that usual Linux file systems allow for one name, so opening
    // such a file fails in the system call.
    const std::string longName(300, 'n');
    const std::string exportPath = daemon.exportDir;
    // Dots and slashes also appear as %2E and %2F, because names are decoded before they are
    // checked: %2E%2E/zqx has to be refused just like ../zqx. The two newSession steps stand last
    // since they replace the session that the file commands write to.
    const struct {
        std::string line;
        std::string data;  // bytes after the line (putFile, putTrack)
        std::string reply;
    } steps[] = {
        {"putFile ../zqx 1 644 0", "x", "ERR file name contains /../"},
        {"putFile a/..%2F..%2Fzqx 1 644 0", "x", "ERR file name contains /../"},
        {"putFile %2E%2E/zqx 1 644 0", "x", "ERR file name contains /../"},
        {"putFile /zqx-absolute 1 644 0", "x", "OK file stored"},
        {"putFile " + longName + " 1 644 0", "x", "ERR cannot open file"},
        {"putFile a%00b 1 644 0", "x", "OK file stored"},
        {"mkdir ../../zqx 755 0", "", "ERR file name contains /../"},
        {"mkdir x/%2e%2e/%2e%2e/zqx 755 0", "", "ERR file name contains /../"},
        {"remove ../../secret", "", "ERR file name contains /../"},
        {"remove %2E%2E", "", "ERR file name contains /../"},
        {"list ..", "", "ERR file name contains /../"},
        {"list escape", "", "ERR not a directory"},
        {"list escape/etc", "", "ERR not a directory"},
        {"list loop/escape/tmp", "", "ERR not a directory"},
        {"list %2E%2E%2Fsecret", "", "ERR file name contains /../"},
        {"stat escape", "", "ERR does not exist"},
        {"stat outlink", "", "ERR does not exist"},
        {"stat ../secret", "", "ERR file name contains /../"},
        {"stat docs%0A", "", "ERR does not exist"},
        {"stat " + longName, "", "ERR does not exist"},
        {"linkFile outlink zqx", "",
         "ERR The file " + exportPath + "/outlink does not exist on the server"},
        {"linkFile escape/etc/passwd zqx", "",
         "ERR The file " + exportPath + "/escape/etc/passwd does not exist on the server"},
        {"linkFile ../secret/file.txt zqx", "", "ERR file name contains /../"},
        {"linkFile docs/a.txt ../../zqx", "", "ERR file name contains /../"},
        // A line end decoded inside a name cannot add a line to the reply.
        {"linkFile missing%0AOK%20fake zqx", "", "ERR The file " + exportPath + "/missing"},
        {"linkFile mixed m md5", "", "ERR Cannot read " + realPath(mixed) + "/leak on the server"},
        {"linkTrack escape/etc/passwd iso", "",
         "ERR Track " + exportPath + "/escape/etc/passwd does not exist on the server"},
        {"linkTrack ../secret/file.txt iso", "", "ERR file name contains /../"},
        {"linkTrack docs dir", "", "ERR error in command"},
        {"setBootImage ../../etc/passwd", "", "ERR file name contains /../"},
        {"saveProject ../zqx", "", "ERR invalid project name"},
        {"saveProject a%2Fzqx", "", "ERR invalid project name"},
        {"saveProject ..", "", "ERR invalid project name"},
        {"saveProject .", "", "ERR invalid project name"},
        {"saveProject " + longName, "",
         "ERR Cannot open " + daemon.projectsDir + "/anna/" + longName},
        {"loadProject ../../secret/file.txt", "", "ERR invalid project name"},
        {"loadProject %2E%2E", "", "ERR invalid project name"},
        {"newSession ../../zqx", "", "OK "},
        {"newSession ..", "", "OK "},
    };
    auto c = client();
    EXPECT_EQ(ask(*c, "newSession trav"), Lines{"OK "});
    for (const auto& step : steps) {
        // Line and data go out together, so the data byte is already on its way when a refusal
        // comes back.
        c->send(step.line + "\n" + step.data);
        EXPECT_EQ(lastLine(c->readReply()), step.reply) << step.line;
        // This shows that the connection is still in step: an unread data byte would turn the
        // command into "xnoop", and a surplus reply line would be read here in place of OK.
        EXPECT_EQ(ask(*c, "noop"), Lines{"OK "}) << "after " << step.line;
    }
    // An absolute name is taken relative to the track, and the decoded zero byte of a%00b is
    // stored as an underscore.
    EXPECT_EQ(readFile(track("trav", "track001/zqx-absolute")), "x");
    EXPECT_EQ(readFile(track("trav", "track001/a_b")), "x");
    // Slashes in a session name become underscores, so ../../zqx ends up as the single directory
    // anna-.._.._zqx. A session called ".." is harmless for the same reason: with the account in
    // front it is an ordinary name.
    EXPECT_TRUE(fileExists(daemon.spoolDir + "/anna-.._.._zqx"));
    EXPECT_TRUE(fileExists(daemon.spoolDir + "/anna-.."));

    // An anonymous identity made of path pieces stays one name.
    auto anonymous = client(false);
    EXPECT_EQ(ask(*anonymous, "system ../../.."), Lines{"OK "});
    EXPECT_EQ(ask(*anonymous, "user noID ../../zqx"), Lines{"OK "});
    EXPECT_EQ(ask(*anonymous, "newSession ../../zqx"), Lines{"OK "});
    // The directory name is a colon, the system value, a hyphen and the user value, with slashes
    // replaced: "../../.." and "../../zqx" give ":.._.._..-.._.._zqx", one component below
    // projectsDir.
    EXPECT_EQ(lastLine(ask(*anonymous, "listProjects")),
              "ERR Cannot open the directory " + daemon.projectsDir + "/:.._.._..-.._.._zqx");
    EXPECT_EQ(ask(*anonymous, "loadProject p"), Lines{"ERR Not logged in."});
    EXPECT_EQ(ask(*anonymous, "zqx-unknown"), Lines{"ERR unknown command"});
    EXPECT_EQ(ask(*anonymous, "quit"), Lines{"OK "});
    EXPECT_EQ(ask(*c, "quit"), Lines{"OK "});
    // Both connections are closed before the second snapshot, so no command is still at work while
    // the tree is read.
    EXPECT_TRUE(anonymous->waitClosed());
    EXPECT_TRUE(c->waitClosed());

    std::set<std::string> after;
    collect(daemon.root.path(), after);
    // The sets hold paths, so this finds entries added or removed anywhere in the tree outside the
    // skipped directories.
    EXPECT_EQ(after, before);
    // These are places a climbing or absolute name could land in; most lie above the harness root,
    // where the snapshots do not look.
    for (const std::string& outside :
         {daemon.root.path() + "/../zqx", std::string("/zqx"), daemon.root.path() + "/zqx",
          daemon.root.path() + "/../../zqx"})
        EXPECT_FALSE(fileExists(outside)) << outside;
    // Every link in the spool leads into the export directory.
    std::function<void(const std::string&)> checkLinks = [&](const std::string& dir) {
        DIR* handle = opendir(dir.c_str());
        if (!handle)
            return;
        while (dirent* entry = readdir(handle)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string path = dir + "/" + name;
            // Links are tested before directories and are not entered. The final slash in the
            // prefix keeps a sibling such as "<exportDir>2" from matching, and a dangling link
            // resolves to an empty string and fails as well.
            if (isLink(path))
                EXPECT_EQ(realPath(path).rfind(realPath(daemon.exportDir) + "/", 0), 0u) << path;
            else if (entry->d_type == DT_DIR)
                checkLinks(path);
        }
        closedir(handle);
    };
    checkLinks(daemon.spoolDir);
    std::set<std::string> projects;
    // projectsDir itself is on the skip list, but its children are not, so collect works when
    // started there. The account's directory must be the sole entry: no refused project left a
    // file, and the anonymous identity left no directory.
    collect(daemon.projectsDir, projects);
    EXPECT_EQ(projects, std::set<std::string>{daemon.projectsDir + "/anna"});
}

}  // namespace
