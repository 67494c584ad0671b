// DVD writing over the wire onto simulated DVD drives with the real image
// builder: data sessions (a blank DVD+RW formatted first, a second session
// added), an image onto a DVD-R, a copy of the reader drive's DVD, a busy
// writer, blanking rewritable DVDs, the DVD-Video and dry-run arguments, the
// supported media, the medium keys and types, the writer states a waiting
// client sees, and the reuse of a server file for an upload.
//
// The daemon runs with simulation off here, so that dvd+rw-mediainfo
// examines the simulated drive (in simulation mode the requested medium is
// taken as found); the tools are the simulator's all the same. What the
// tools were given is read from the simulator's record of its runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

class DvdOverProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip happens before anything is started, so no daemon exists when TearDown() runs
        // for a skipped test.
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon's checks without simulation mode need root";
    }
    // The check of running() covers skipped tests. In the others a non-zero exit status of the
    // daemon is a failure of its own.
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    // `extra` goes in front of the fixed settings and so must end with a newline. The method can
    // be called again after daemon.stop(), which SupportedMediaAndDisabledSupport uses to change
    // the configuration.
    void startDaemon(const std::string& extra = "") {
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
        // A refused disc ends its wait after the next probe, not 5 s later.
        daemon.shortenMediumPoll();
        daemon.writeConfig(extra + "logLevel = 5\nejectOnReservation = off\nsimulation = off\n" +
                           "cdrecordInternalPath = " + binPath("sim/cdrecord") + "\n" +
                           "cdrdaoInternalPath = " + binPath("sim/cdrdao") + "\n");
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        // Connections are served once start-up has examined the drives: only
        // then may the tests queue faults for the drives' next runs.
        TcpClient first(daemon.port);
        // The answer to this greeting is the sign that start-up is over. Without it, a fault
        // queued by a test could be used up by the examination of the drives.
        first.sendLine("DVLP");
        first.readReply();
        // The record of tool runs starts with the test's own jobs.
        unlink((daemon.simDir + "/runs").c_str());
    }

    std::unique_ptr<TcpClient> client(int level = 4) {
        // Each call refills `greeting` with the lines of the new connection, so a test must look
        // at them before it opens the next client.
        return protocolClient(daemon.port, level, "", &greeting);
    }

    static void putFile(TcpClient& c, const std::string& path, const std::string& data) {
        c.send("putFile " + path + " " + std::to_string(data.size()) + " 644 0\n" + data);
        EXPECT_EQ(c.readReply(), Lines{"OK file stored"});
    }

    static void putTrack(TcpClient& c, const std::string& type, const std::string& data) {
        // Header line with type and size, then exactly that many raw bytes. The check accepts any
        // final line that begins with OK.
        c.send("putTrack " + type + " " + std::to_string(data.size()) + "\n" + data);
        EXPECT_EQ(lastLine(c.readReply()).rfind("OK", 0), 0u);
    }

    std::string node(const std::string& drive = "sr0") { return daemon.simDir + "/dev-" + drive; }
    std::string discFile(const std::string& path, const std::string& drive = "sr0") {
        // Without the Rock Ridge option isoinfo knows files by their plain ISO names, hence
        // "/FIRST.TXT;1" for first.txt. A file that is not on the disc gives an empty string,
        // which DvdBlank relies on.
        return runProgram({"/usr/bin/isoinfo", "-i", node(drive), "-x", path}).out;
    }
    // The simulator's account of the drive's disc ("DVD-R, blank, ...").
    std::string medium(const std::string& drive = "sr0") {
        const std::string text = daemon.simulatorControl({"show", drive}).out;
        // The label is 19 characters long with its padding, and the result is what follows it up
        // to the end of the line. Without such a line the result is empty. The tests compare only
        // its beginning.
        const size_t at = text.find("  medium:          ");
        return at == std::string::npos ? "" : text.substr(at + 19, text.find('\n', at) - at - 19);
    }
    // The arguments of every growisofs run so far, as the simulator got them.
    std::vector<Lines> growisofsRuns() {
        std::vector<Lines> runs;
        // startDaemon() removes the record, so a missing file simply means that no tool has run
        // since then.
        std::istringstream in(
            fileExists(daemon.simDir + "/runs") ? readFile(daemon.simDir + "/runs") : "");
        // One line is one run, with tabs between the words, so arguments containing blanks stay
        // whole.
        for (std::string line; std::getline(in, line);) {
            Lines words;
            std::istringstream fields(line);
            for (std::string word; std::getline(fields, word, '\t');)
                words.push_back(word);
            // Other tools, such as the probes of the drive, are left out. The program's own name
            // is dropped, so index 0 is the first argument.
            if (!words.empty() && words[0].rfind("growisofs", 0) == 0)
                runs.emplace_back(words.begin() + 1, words.end());
        }
        return runs;
    }
    // An ISO image of a small tree, made by the real image builder.
    static std::string isoImage(TempDir& tree) {
        // Returns the bytes for comparison with the disc; the file itself stays in `tree` as
        // image.iso, where the copy test picks it up as the master.
        return readFile(makeIsoImage(tree.path(), "image.iso", "the image\n", 700000));
    }

    DaemonHarness daemon;
    Lines greeting;
};

TEST_F(DvdOverProtocol, BlankDVDplusRWIsFormattedThenGrowsASecondSession) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "DVD+RW", "--capacity", "20000"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD+RW")), "OK ");
    putFile(*c, "first.txt", "first session\n");
    Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    // Both hints must be present before their positions are compared: a missing one would be
    // reply.end() and make the order meaningless.
    const auto format = std::find(reply.begin(), reply.end(), "HINT dvd-format started");
    const auto write = std::find(reply.begin(), reply.end(), "HINT growisofs started");
    ASSERT_NE(format, reply.end());
    ASSERT_NE(write, reply.end());
    EXPECT_LT(format, write);
    EXPECT_TRUE(hasPrefix(reply, "HINT capacity "));
    EXPECT_EQ(discFile("/FIRST.TXT;1"), "first session\n");

    // The same disc goes back in with its first session on it, so this burn has to extend it.
    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD+RW")), "OK ");
    putFile(*c, "second.txt", "second session\n");
    reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    // The disc was formatted by the first burn; formatting it again would have destroyed the first
    // session.
    EXPECT_FALSE(hasLine(reply, "HINT dvd-format started"));
    // The file system grew: both sessions' files are there.
    EXPECT_EQ(discFile("/SECOND.TXT;1"), "second session\n");
    EXPECT_EQ(discFile("/FIRST.TXT;1"), "first session\n");
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" SD OK"), std::string::npos);
}

// growisofs finds the writer busy: the write is tried three times in all.
struct BusyCase {
    // Names the case in the test's name, so letters and digits only.
    const char* name;
    // Kept as text because it is passed as an argument to the simulator's control program.
    const char* busyRuns;  // growisofs runs that find the unit busy
    // Decides which half of the checks applies: a written disc and a success entry, or an error
    // and a disc that is still blank.
    bool written;
};

class BusyWriter : public DvdOverProtocol, public ::testing::WithParamInterface<BusyCase> {};

// With a count of 2, runs one and two find the unit busy and the third writes. With 3 the third
// fails as well and the job gives up, so both cases show three starts.
TEST_P(BusyWriter, IsTriedThreeTimes) {
    const BusyCase& b = GetParam();
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "DVD-R"});
    // Aimed at growisofs: the probes of the wait for a disc pass it by.
    ASSERT_EQ(daemon
                  .simulatorControl(
                      {"fault", "sr0", "busy", "--tool", "growisofs", "--count", b.busyRuns})
                  .status,
              0);
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-R")), "OK ");
    putFile(*c, "busy.txt", "written at last\n");
    Lines reply = ask(*c, "burnSession");
    EXPECT_EQ(std::count(reply.begin(), reply.end(), "HINT growisofs started"), 3);
    // The hints tell what the daemon announced, the record what really ran; both must come to
    // three.
    EXPECT_EQ(growisofsRuns().size(), 3u);
    if (b.written) {
        EXPECT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
        EXPECT_EQ(discFile("/BUSY.TXT;1"), "written at last\n");
    } else {
        // The final error names the device node, and since no run got as far as writing, the disc
        // must still be blank and usable.
        EXPECT_EQ(lastLine(reply), "ERR unable to open " + node()) << daemon.output();
        EXPECT_EQ(medium().rfind("DVD-R, blank", 0), 0u) << medium();
    }
    // Compares two truth values: the success entry must exist if the disc was written and must be
    // absent if it was not.
    EXPECT_EQ(readFile(daemon.logDir + "/sessions").find(" SD OK") != std::string::npos, b.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyWriter,
                         ::testing::Values(BusyCase{"TwiceThenWritten", "2", true},
                                           BusyCase{"ThreeTimesFails", "3", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A finished image must go to the disc as it is, so growisofs has to get the image file itself
// rather than a directory to build from.
TEST_F(DvdOverProtocol, ImageTrackIsWrittenOntoADVDminusRUnchanged) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "DVD-R"});
    TempDir tree;
    const std::string image = isoImage(tree);
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-R")), "OK ");
    putTrack(*c, "iso", image);
    Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(hasLine(reply, "HINT percentDone 100.000000"));
    const std::vector<Lines> runs = growisofsRuns();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].size(), 2u);
    EXPECT_EQ(runs[0][0], "-Z");
    // The argument has the form node=image. The session's directory between the spool and the file
    // name is not known to the test, so only the two ends are compared.
    EXPECT_EQ(runs[0][1].rfind(node() + "=" + daemon.spoolDir + "/", 0), 0u) << runs[0][1];
    // "/track001.iso" has 13 characters; the slash makes sure that the whole file name is
    // compared.
    EXPECT_EQ(runs[0][1].substr(runs[0][1].size() - 13), "/track001.iso") << runs[0][1];
    // The disc holds the image byte for byte, and nothing after it.
    const std::string disc = readFile(node());
    // The disc may be longer than the image through padding. This check comes first so that the
    // comparison below covers the whole image.
    ASSERT_GE(disc.size(), image.size());
    // Compared inside EXPECT_TRUE, so that a difference does not print the whole image into the
    // test's output.
    EXPECT_TRUE(disc.compare(0, image.size(), image) == 0);
    // Looks for the first non-zero byte behind the image. If the disc ends exactly there, the
    // search finds nothing either and the check holds.
    EXPECT_EQ(disc.find_first_not_of('\0', image.size()), std::string::npos);
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" ID OK"), std::string::npos);
}

// burnCopy onto a DVD: growisofs copies the disc in the reader drive, and
// the copy is verified against it.
TEST_F(DvdOverProtocol, CopyOfADVDInTheReaderDrive) {
    // The reader is added first, which makes it the drive No. 1 that the request for the master
    // names.
    daemon.addSimulatedDrive("reader", "0,0,0");
    daemon.addSimulatedDrive("sr0", "0,1,0");
    startDaemon();
    TempDir tree;
    const std::string image = isoImage(tree);
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "setVerify")), "OK ");
    // A copy onto a DVD asks for a master DVD.
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-R")), "OK ") << daemon.output();
    c->sendLine("burnCopy");
    Lines reply;
    std::string line;
    // The job sends no final line before the discs are in, so the reply is read only up to the
    // request. An ERR or the timeout ends the loop too, and the ASSERT below then stops the test.
    while (c->readLine(line, 60000)) {
        reply.push_back(line);
        if (line.rfind("INFO Please insert the master", 0) == 0 || line.rfind("ERR", 0) == 0)
            break;
    }
    ASSERT_EQ(lastLine(reply).rfind("INFO Please insert the master DVD into the drive No. 1 (", 0),
              0u)
        << lastLine(reply);
    // Only now does the reader get the image built above, and the writer its blank; the job
    // waiting on the connection then carries on.
    daemon.simulatorControl({"insert", "reader", "DVD-ROM", "--image", tree / "image.iso"});
    daemon.simulatorControl({"insert", "sr0", "DVD-R"});
    const Lines rest = c->readReply(60000);
    reply.insert(reply.end(), rest.begin(), rest.end());
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(hasLine(reply, "HINT growisofs started"));
    EXPECT_TRUE(hasLine(reply, "Dvlverify verify finished: 0 errors")) << daemon.output();
    const std::vector<Lines> runs = growisofsRuns();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_GE(runs[0].size(), 2u);
    EXPECT_EQ(runs[0][0], "-Z");
    // The source is the reader's node itself, so the data goes from drive to drive and no image in
    // the spool takes part.
    EXPECT_EQ(runs[0][1], node("sr0") + "=" + node("reader"));
    const std::string disc = readFile(node("sr0"));
    ASSERT_GE(disc.size(), image.size());
    EXPECT_TRUE(disc.compare(0, image.size(), image) == 0);
    EXPECT_EQ(disc.find_first_not_of('\0', image.size()), std::string::npos);
    // The entry for a DVD copy is " CD OK", distinct from the " C OK" of a copy made on a CD.
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" CD OK"), std::string::npos);
}

// blank on a rewritable DVD runs growisofs: zeros over the whole disc for
// "all", a fresh empty file system for "fast"; with the laser off nothing
// is written.
struct BlankCase {
    const char* name;
    // Used twice: for the disc that is inserted and for the setMedium command, so that the two
    // agree and the disc is taken.
    const char* medium;
    const char* command;
    // Adds setLaserOff before the blanking, expects -dry-run at the end of the arguments and the
    // old files still on the disc.
    bool laserOff;
    Lines target;       // growisofs' arguments after -Z; "NODE" is the writer's node
    const char* after;  // the disc afterwards, as the simulator describes it
};

class DvdBlank : public DvdOverProtocol, public ::testing::WithParamInterface<BlankCase> {};

TEST_P(DvdBlank, RunsGrowisofs) {
    const BlankCase& b = GetParam();
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    // The disc starts out written, so that blanking has something to remove.
    daemon.simulatorControl({"insert", "sr0", b.medium, "--written", "--capacity", "20000"});
    const std::string before = discFile("/README.TXT;1");
    // An empty text here would make the last check of the test hold even if the disc had never had
    // a file.
    ASSERT_FALSE(before.empty());
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "setMedium " + std::string(b.medium))), "OK ");
    if (b.laserOff) {
        EXPECT_EQ(lastLine(ask(*c, "setLaserOff")), "OK ");
    }
    Lines reply = ask(*c, b.command);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(hasLine(reply, "HINT growisofs started"));
    const std::vector<Lines> runs = growisofsRuns();
    ASSERT_EQ(runs.size(), 1u);
    Lines expected = {"-Z"};
    // The node's path contains the simulator's directory and is known only while the test runs, so
    // the table writes NODE for it. "NODE=/dev/zero" becomes the path followed by "=/dev/zero";
    // "/tmp/Dravnel/blank" stays as it is.
    for (const std::string& word : b.target)
        expected.push_back(word.rfind("NODE", 0) == 0 ? node() + word.substr(4) : word);
    expected.push_back("-use-the-force-luke");
    if (b.laserOff)
        expected.push_back("-dry-run");
    // The complete list is compared, so an additional argument or another order fails as well.
    EXPECT_EQ(runs[0], expected);
    EXPECT_EQ(medium().rfind(b.after, 0), 0u) << medium();
    // Only a blank with the laser off leaves the old files.
    EXPECT_EQ(discFile("/README.TXT;1"), b.laserOff ? before : "");
}

// "blank all" names a source to copy, joined to the node by '=', so it is one argument. "blank
// fast" names a directory from which a file system is built, so node and path are two.
INSTANTIATE_TEST_SUITE_P(Cases, DvdBlank,
                         ::testing::Values(BlankCase{"AllZeroesADVDplusRW",
                                                     "DVD+RW",
                                                     "blank all",
                                                     false,
                                                     {"NODE=/dev/zero"},
                                                     "DVD+RW, formatted, empty"},
                                           BlankCase{"FastGivesADVDminusRWAnEmptyFileSystem",
                                                     "DVD-RW",
                                                     "blank fast",
                                                     false,
                                                     {"NODE", "/tmp/Dravnel/blank"},
                                                     "DVD-RW, written, 1 session, appendable"},
                                           BlankCase{"LaserOffOnlyTries",
                                                     "DVD+RW",
                                                     "blank all",
                                                     true,
                                                     {"NODE=/dev/zero"},
                                                     "DVD+RW, written, 1 session"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The smallest DVD-Video structure the image builder accepts with
// -dvd-video: a video manager with one title set of one sector.
std::vector<std::pair<std::string, std::string>> dvdVideoFiles() {
    // The numbers in these files are stored with the high byte first: the value 3 at byte 12
    // becomes 00 00 00 03.
    auto put32 = [](std::string& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    auto put16 = [](std::string& b, size_t at, uint16_t v) {
        b[at] = static_cast<char>(v >> 8);
        b[at + 1] = static_cast<char>(v);
    };
    // Two sectors: the header in sector 0 and the table of titles in sector 1. The backup is just
    // as long, so the manager fills sectors 0 to 3, which gives the 3, the 1 and the 4 stored
    // below. A change of this size must change those numbers too.
    std::string vmg(2 * 2048, '\0');
    vmg.replace(0, 12, "DVDVIDEO-VMG");
    put32(vmg, 12, 3);   // last sector of the manager (IFO and BUP)
    put32(vmg, 28, 1);   // last sector of its IFO
    put16(vmg, 38, 1);   // volumes
    put16(vmg, 40, 1);   // this volume
    put16(vmg, 62, 1);   // title sets
    put32(vmg, 196, 1);  // title search pointers in sector 1
    // The table holds one title. It runs from byte 2048 to the end of the four-byte number at
    // 2064, which is 20 bytes, so the index of its last byte is 19.
    put16(vmg, 2048, 1);
    put32(vmg, 2052, 19);
    vmg[2056] = 0x3c;
    vmg[2057] = 1;
    put16(vmg, 2058, 1);
    vmg[2062] = 1;
    vmg[2063] = 1;
    put32(vmg, 2064, 4);  // the title set starts after the manager
    // The title set is three sectors long: this file as sector 0, the video as sector 1 and the
    // backup as sector 2.
    std::string vts(2048, '\0');
    vts.replace(0, 12, "DVDVIDEO-VTS");
    put32(vts, 12, 2);   // IFO, one sector of video, BUP
    put32(vts, 196, 1);  // the video in sector 1
    // The backups are exact copies of their IFO files, and the video is a single sector of 2048
    // bytes, as the sector numbers above state.
    return {{"VIDEO_TS/VIDEO_TS.IFO", vmg},
            {"VIDEO_TS/VIDEO_TS.BUP", vmg},
            {"VIDEO_TS/VTS_01_0.IFO", vts},
            {"VIDEO_TS/VTS_01_0.BUP", vts},
            {"VIDEO_TS/VTS_01_1.VOB", std::string(2048, '\0')}};
}

// Where isoinfo -l places a file of the disc.
long extentOf(const std::string& listing, const std::string& name) {
    // The closing bracket in front and the version behind the name keep the search from matching
    // part of another file name.
    const size_t at = listing.find("]  " + name + ";1");
    if (at == std::string::npos)
        return -1;
    // Goes back from the name to the bracket that opens its column of numbers. From "[  310 00]
    // NAME;1" strtol skips the blanks, reads 310 and stops at the next blank.
    const size_t open = listing.rfind('[', at);
    return strtol(listing.c_str() + open + 1, nullptr, 10);
}

// A data session's write: -dvd-video only when the session holds a
// VIDEO_TS directory (the disc is then closed and laid out as DVD-Video),
// -dry-run with the laser off (nothing written).
struct WriteCase {
    const char* name;
    // Chooses between the DVD-Video files and a single ordinary text file as the content of the
    // session.
    bool videoFiles;
    // Options sent after newSession and setMedium, one command each; they may be empty.
    std::vector<const char*> commands;
    std::vector<const char*> present;  // growisofs arguments
    std::vector<const char*> absent;
    // The beginning of the simulator's description. "closed" or "appendable" in it tells whether a
    // further session could follow.
    const char* after;
};

class DvdWriteArguments : public DvdOverProtocol,
                          public ::testing::WithParamInterface<WriteCase> {};

TEST_P(DvdWriteArguments, FollowTheOptions) {
    const WriteCase& w = GetParam();
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "DVD-R"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-R")), "OK ");
    // Sent after newSession, which would otherwise reset the options again.
    for (const char* command : w.commands)
        EXPECT_EQ(lastLine(ask(*c, command)), "OK ") << command;
    if (w.videoFiles)
        for (const auto& [path, data] : dvdVideoFiles())
            putFile(*c, path, data);
    else
        putFile(*c, "notes/VIDEO_TS.txt", "no video here\n");
    Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    const std::vector<Lines> runs = growisofsRuns();
    ASSERT_EQ(runs.size(), 1u);
    // hasLine() is applied to the argument list here, so each expected word has to be an argument
    // of its own.
    for (const char* word : w.present)
        EXPECT_TRUE(hasLine(runs[0], word)) << word << ::testing::PrintToString(runs[0]);
    for (const char* word : w.absent)
        EXPECT_FALSE(hasLine(runs[0], word)) << word << ::testing::PrintToString(runs[0]);
    EXPECT_EQ(medium().rfind(w.after, 0), 0u) << medium();
    // True only for the case with both the files and setDVDVideo. The files without the option
    // leave the disc appendable and promise no particular layout.
    if (w.videoFiles && std::string(w.after).find("closed") != std::string::npos) {
        // The DVD-Video layout puts the manager's IFO before its backup.
        const std::string listing = runProgram({"/usr/bin/isoinfo", "-l", "-i", node()}).out;
        EXPECT_LT(extentOf(listing, "VIDEO_TS.IFO"), extentOf(listing, "VIDEO_TS.BUP")) << listing;
        // extentOf() gives -1 for a file that is not listed, and -1 would pass the comparison
        // above, so the IFO's presence is checked separately.
        EXPECT_GE(extentOf(listing, "VIDEO_TS.IFO"), 0) << listing;
    }
}

// The first three cases vary the option and the directory separately: only both together give
// -dvd-video and a closed disc. The last one shows that a dry run succeeds and leaves the disc
// blank.
INSTANTIATE_TEST_SUITE_P(Cases, DvdWriteArguments,
                         ::testing::Values(WriteCase{"DvdVideoWithVideoTs",
                                                     true,
                                                     {"setDVDVideo"},
                                                     {"-dvd-video", "-Z"},
                                                     {"-dry-run"},
                                                     "DVD-R, written, 1 session, closed"},
                                           WriteCase{"DvdVideoWithoutVideoTs",
                                                     false,
                                                     {"setDVDVideo"},
                                                     {"-Z"},
                                                     {"-dvd-video", "-dry-run"},
                                                     "DVD-R, written, 1 session, appendable"},
                                           WriteCase{"VideoTsWithoutDvdVideo",
                                                     true,
                                                     {},
                                                     {"-Z"},
                                                     {"-dvd-video"},
                                                     "DVD-R, written, 1 session, appendable"},
                                           WriteCase{"LaserOffIsADryRun",
                                                     false,
                                                     {"setLaserOff"},
                                                     {"-dry-run", "-Z"},
                                                     {"-dvd-video"},
                                                     "DVD-R, blank"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Discovery gives a simulated DVD+ writer its media from its model; the
// order across several writers is checked with the writer table directly.
TEST_F(DvdOverProtocol, SupportedMediaAndDisabledSupport) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto c = client();
    EXPECT_TRUE(hasLine(greeting, "HINT media DVD-R, DVD-RW, DVD+R, DVD+RW"))
        << ::testing::PrintToString(greeting);
    EXPECT_TRUE(hasLine(greeting, "HINT writeProtection"));
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-R")), "OK ");
    // DVD-RAM is not among the media announced in the greeting, so it is refused when it is chosen
    // and not first at the burn.
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-RAM")), "ERR No DVD-RAM writer available!");
    // The settings are changed by stopping the daemon and starting it with a new file; the
    // simulated drive stays in place.
    daemon.stop();

    startDaemon("DVDSupport = off\n");
    auto d = client();
    // `greeting` now holds the lines sent to the second client, whose daemon must not announce any
    // DVD media.
    EXPECT_FALSE(hasPrefix(greeting, "HINT media"));
    EXPECT_EQ(lastLine(ask(*d, "setMedium DVD+R")), "ERR DVD+R support disabled!");
}

struct KeyCase {
    const char* name;
    const char* insert;    // medium
    // The text in which the daemon looks for the key. A null pointer means that the disc is
    // inserted blank.
    const char* preparer;  // of the written disc; null: blank
    std::vector<const char*> commands;
    const char* expectedLine;  // a line the wait sends
    // Selects the expected end: the burn succeeds, or the reservation runs out because the only
    // disc was refused.
    bool accepted;
};

class MediumKeys : public DvdOverProtocol, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MediumKeys, DecideWhetherTheDiscIsTaken) {
    const KeyCase& k = GetParam();
    daemon.addSimulatedDrive("sr0", "0,0,0");
    // With no waiting time, a refused disc ends the job in "ERR reservation timeout" instead of
    // leaving it waiting for another one.
    startDaemon("waitForCD = 0\n");
    std::vector<std::string> insert = {"insert", "sr0", k.insert};
    if (k.preparer) {
        // The disc must be appendable as well as written, so that an accepted one can still take
        // the session.
        insert.insert(insert.end(), {"--written", "--appendable", "--preparer", k.preparer});
    }
    daemon.simulatorControl(insert);
    auto c = client();
    // Opening a session resets the options.
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    for (const char* command : k.commands)
        EXPECT_EQ(lastLine(ask(*c, command)), "OK ") << command;
    putFile(*c, "a.txt", "a");
    Lines reply = ask(*c, "burnSession");
    EXPECT_TRUE(hasLine(reply, k.expectedLine)) << daemon.output();
    if (k.accepted)
        EXPECT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    else
        EXPECT_EQ(lastLine(reply), "ERR reservation timeout");
}

// In the first case the client accepts ABC and the disc carries abc: the two match without regard
// to case, and the reply shows the spelling found on the disc. The refusals each have a number of
// their own: 905 for a foreign key, 904 for none and 901 for the wrong type.
INSTANTIATE_TEST_SUITE_P(Cases, MediumKeys,
                         ::testing::Values(KeyCase{"KeyAcceptedWithoutCase",
                                                   "CD-R",
                                                   "KEY: abc, Dravnel",
                                                   {"setAcceptKey ABC"},
                                                   "903 abc",
                                                   true},
                                           KeyCase{"EmptyKeyAfterWaitForEmptyCD",
                                                   "CD-R",
                                                   "Key: , Dravnel",
                                                   {"setWaitForEmptyCD"},
                                                   "HINT Medium not empty. Reading user ID...",
                                                   true},
                                           KeyCase{"ForeignKey",
                                                   "CD-R",
                                                   "Key: xyz, Dravnel",
                                                   {"setAcceptKey abc"},
                                                   "905 invalid user ID \"xyz\" -> eject",
                                                   false},
                                           KeyCase{"NoKeyRefused",
                                                   "CD-R",
                                                   "Dravnel Elite",
                                                   {"setRejectWithoutUserID"},
                                                   "904 no user ID -> eject",
                                                   false},
                                           KeyCase{"WrongMediumType",
                                                   "DVD-R",
                                                   nullptr,
                                                   {"setMedium DVD+RW"},
                                                   "901 DVD+RW expected, DVD-R found -> eject",
                                                   false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DvdOverProtocol, TheFoundTypeComesFirst) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("waitForCD = 0\n");
    daemon.simulatorControl({"insert", "sr0", "DVD-R"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD+RW")), "OK ");
    putFile(*c, "a.txt", "a");
    Lines reply = ask(*c, "burnSession");
    const auto first = std::find(reply.begin(), reply.end(), "901 DVD-R");
    ASSERT_NE(first, reply.end());
    // The refusal must be the very next line, so a client learns what was found before it is told
    // that the disc does not fit.
    EXPECT_EQ(*(first + 1), "901 DVD+RW expected, DVD-R found -> eject");
}

TEST_F(DvdOverProtocol, WrittenKeyIsReadBack) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    // This key is stored with the burn. The second session asks for it in capitals and must get
    // the same disc accepted.
    EXPECT_EQ(lastLine(ask(*c, "setAcceptKey secret")), "OK ");
    putFile(*c, "a.txt", "a");
    ASSERT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
    // Puts the disc just written back into the writer; no other one is inserted in this test.
    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setAcceptKey SECRET")), "OK ");
    putFile(*c, "b.txt", "b");
    Lines reply = ask(*c, "burnSession");
    // Either spelling will do: what counts is that the key was found and reported.
    EXPECT_TRUE(hasLine(reply, "903 SECRET") || hasLine(reply, "903 secret")) << daemon.output();
    EXPECT_EQ(lastLine(reply), "OK cdrecord success");
}

TEST_F(DvdOverProtocol, WaitingClientSeesWriterStates) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto holder = client();
    EXPECT_EQ(lastLine(ask(*holder, "newSession")), "OK ");
    putFile(*holder, "a.txt", "a");
    // No disc was inserted, so this job reserves the only writer and then keeps it while it waits.
    holder->sendLine("burnSession");
    std::string line;
    // The second client may start only once the reservation is certain, or it could get the writer
    // itself.
    while (holder->readLine(line) && line != "HINT writer reserved") {
    }
    ASSERT_EQ(line, "HINT writer reserved");
    auto waiting = client();
    EXPECT_EQ(lastLine(ask(*waiting, "newSession")), "OK ");
    putFile(*waiting, "b.txt", "b");
    waiting->sendLine("burnSession");
    bool seen = false;
    // Looks at up to 50 lines and waits at most 5 seconds for each. The line wanted begins with
    // "199 1 ", names who reserved the writer and gives the holder's address followed by a time
    // that begins with 00:.
    for (int i = 0; i < 50 && !seen && waiting->readLine(line, 5000); ++i)
        seen = line.rfind("199 1 ", 0) == 0 && line.find(" reserved by ") != std::string::npos &&
               line.find("@127.0.0.1 00:") != std::string::npos;
    EXPECT_TRUE(seen) << line;
    // Both jobs would otherwise still be waiting for a disc when TearDown() stops the daemon.
    holder->sendLine("cancel");
    waiting->sendLine("cancel");
}

}  // namespace

namespace {

// Uploads that name a server file with the same content.
class UploadReuse : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.writeConfig();
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        reference = files / "reference.bin";
        // 3 MiB and 17 bytes, 3145745 in all, so that upload() sends three full pieces and a short
        // one of 17 bytes.
        content.resize(3 * 1048576 + 17);
        // The first term alone would repeat after 256 bytes; the second one shifts the pattern
        // every 4093 bytes.
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 31 + i / 4093);
        writeFile(reference, content);
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    // Uploads `data` in pieces of at most 1 MiB as `name` with `ref` as the
    // reference over a connection from `source`; returns the final lines.
    // `check` runs while the connection still holds its session.
    Lines upload(const std::string& name, const std::string& data, const std::string& ref,
                 const char* source, const std::function<void()>& check) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(daemon.port));
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
        std::string text = "DVLP\nnewSession\nputFileStart " + name + " " + ref + "\n";
        // One final line each for DVLP, newSession and putFileStart. The pieces and putFileEnd add
        // theirs: `content` makes four pieces, so 3 + 4 + 1 = 8 replies are awaited.
        size_t replies = 3;
        // substr() shortens the last piece by itself, and its real size goes into the command.
        // Empty data would send no piece at all.
        for (size_t at = 0; at < data.size(); at += 1048576) {
            const std::string piece = data.substr(at, 1048576);
            text += "putFileContinue " + std::to_string(piece.size()) + "\n" + piece;
            ++replies;
        }
        text += "putFileEnd 644 0\n";
        replies += 1;
        // write() may take only part of the text, so it goes on from where the last call stopped.
        // After an error the replies fall short and the count below fails.
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        std::string received;
        Lines finals;
        char piece[4096];
        while (finals.size() < replies) {
            pollfd p{fd, POLLIN, 0};
            // Fifteen seconds without data end the loop, so a missing reply fails the test instead
            // of hanging it.
            if (poll(&p, 1, 15000) <= 0)
                break;
            ssize_t n = read(fd, piece, sizeof piece);
            if (n <= 0)
                break;
            received.append(piece, static_cast<size_t>(n));
            // A read can end in the middle of a line. The list is therefore rebuilt from
            // everything received so far, and a line that came in two parts is counted once.
            finals.clear();
            std::istringstream in(received);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
                    finals.push_back(line);
        }
        EXPECT_EQ(finals.size(), replies) << received;
        check();
        close(fd);
        return finals;
    }

    // The uploaded file in the one session of the spool.
    std::string stored(const std::string& name) {
        // The session's directory is not known here, so the file is searched for by name. The
        // first match is taken, and the result is empty if there is none. A symbolic link is found
        // as the link itself.
        RunResult found = runProgram({"/usr/bin/find", daemon.spoolDir, "-name", name});
        std::string path = found.out.substr(0, found.out.find('\n'));
        return path;
    }

    DaemonHarness daemon;
    TempDir files;
    std::string reference;
    std::string content;
};

bool isLink(const std::string& path) {
    // lstat() looks at the link itself; stat() would follow it and never report one.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(UploadReuse, IdenticalFileIsLinked) {
    Lines finals = upload("same.bin", content, reference, "127.0.0.1", [&] {
        const std::string path = stored("same.bin");
        // A failed ASSERT leaves only this lambda, so upload() still closes its connection.
        ASSERT_FALSE(path.empty()) << daemon.output();
        EXPECT_TRUE(isLink(path));
        EXPECT_TRUE(readFile(path) == content);
    });
    EXPECT_EQ(finals.back(), "OK file closed");
}

TEST_F(UploadReuse, OtherUploadsAreStoredAsTheyCame) {
    std::string lastByte = content;
    // Only the very last byte differs and the size is the same, so the difference shows up no
    // earlier than in the final piece.
    lastByte.back() = static_cast<char>(lastByte.back() + 1);
    // A true beginning of the reference, 2 MiB and 5 bytes long: all the bytes sent agree, and
    // only the length tells the two apart.
    const std::string shorter = content.substr(0, 2 * 1048576 + 5);
    writeFile(daemon.configDir + "/copy.bin", content);
    // Each case departs from the linked one in a single point: the last byte, the length, the
    // client's address or the place of the reference, here the daemon's configuration directory.
    const struct {
        const char* name;
        std::string data;
        std::string ref;
        const char* source;
    } cases[] = {
        {"last.bin", lastByte, reference, "127.0.0.1"},
        {"short.bin", shorter, reference, "127.0.0.1"},
        {"remote.bin", content, reference, "127.0.0.2"},
        {"config.bin", content, daemon.configDir + "/copy.bin", "127.0.0.1"},
    };
    // The names differ from case to case, so stored() cannot pick up a file from an earlier round.
    for (const auto& c : cases) {
        upload(c.name, c.data, c.ref, c.source, [&] {
            const std::string path = stored(c.name);
            ASSERT_FALSE(path.empty()) << c.name << daemon.output();
            EXPECT_FALSE(isLink(path)) << c.name;
            // What is stored must be the bytes that were sent, not those of the reference, which
            // matters for the first two cases.
            EXPECT_TRUE(readFile(path) == c.data) << c.name;
        });
    }
}

}  // namespace
