// Reading discs into the spool, copying a master CD from a reader drive and
// verifying written discs with the real verify program, over the wire on
// simulated drives.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// The tracks of `name` below `dir`, at any depth.
std::vector<std::string> filesNamed(const std::string& dir, const std::string& name) {
    // The error_code overloads keep the walk from throwing: a missing `dir` gives the end iterator
    // at once and an empty result, and an error on the way ends the walk with what was found so
    // far.
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec))
        if (it->path().filename() == name)
            found.push_back(it->path().string());
    return found;
}

// Processes whose command line mentions `text`.
int processesMentioning(const std::string& text) {
    int count = 0;
    DIR* proc = opendir("/proc");
    // If /proc could not be opened, the condition yields null straight away and the count stays 0.
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        // Process directories are named by their number, so other entries are passed over. The
        // cast matters because isdigit is undefined for negative char values.
        if (!isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        // A process may end between readdir and this open. The stream then fails, the command line
        // reads as empty and matches nothing.
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The kernel separates the arguments with NUL bytes. With blanks instead, `text` may also
        // span several arguments.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // Both strings must occur, so a simulated tool that has the same device node on its
        // command line is not taken for a running verification.
        if (cmdline.find(text) != std::string::npos &&
            cmdline.find("Dvlverify") != std::string::npos)
            ++count;
    }
    if (proc)
        closedir(proc);
    return count;
}

// Fixture with one daemon per test. The order in the tests is fixed: add the simulated drives,
// call startDaemon(), insert discs through simulatorControl(), then talk through client().
class CopyOverProtocol : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so no daemon outlives its test, and a non-zero exit
    // status fails a test whose own checks passed.
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    // Normal mode on the simulator's tools, with the real verify program.
    static std::string normalMode(const std::string& cdrecord = binPath("sim/cdrecord")) {
        // Each setting ends with a newline, the last one too, so that callers can append lines
        // such as "cdrdao = on\n" directly.
        return "simulation = off\n"
               "cdrecordInternalPath = " +
               cdrecord +
               "\n"
               "cdrdaoInternalPath = " +
               binPath("sim/cdrdao") +
               "\n"
               "verifyPath = " +
               binPath("Dvlverify") + "\n";
    }

    void startDaemon(const std::string& extra) {
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
        // The default is added only if `extra` does not name the setting, so the file states it
        // once: a test passing "importImageSupport = off" gets no "on" line next to it.
        const std::string import = extra.find("importImageSupport") == std::string::npos
                                       ? "importImageSupport = on\n"
                                       : "";
        daemon.writeConfig("logLevel = 5\nejectOnReservation = off\n" + import + extra);
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    // Takes the port from the harness at the time of the call, so the daemon must have been
    // started before.
    std::unique_ptr<TcpClient> client() { return protocolClient(daemon.port); }

    static void putFile(TcpClient& c, const std::string& path, const std::string& data) {
        // The command line announces the size and the raw bytes follow without a terminator:
        // "MARKER-ORIGINAL\n" goes out as size 16 and then its 16 bytes. The size comes from the
        // data itself, so newlines and NULs in it do no harm.
        c.send("putFile " + path + " " + std::to_string(data.size()) + " 644 0\n" + data);
        EXPECT_EQ(c.readReply(), Lines{"OK file stored"});
    }

    std::string node(const std::string& drive) { return daemon.simDir + "/dev-" + drive; }

    std::string show(const std::string& drive) {
        return daemon.simulatorControl({"show", drive}).out;
    }

    // An ISO image of a few files, made by the real image builder.
    std::string masterImage(TempDir& tree) {
        // The image lies below `tree`, so the caller must keep that directory alive until the
        // drive no longer needs the file. The text "the master\n" is what
        // CopiesTheMasterAndVerifiesIt looks for on the copy.
        return makeIsoImage(tree.path(), "master.iso", "the master\n", 900000);
    }

    // Sends burnCopy and, once the job asks for the master, puts the master
    // into the reader (the job has opened its tray) and a blank into the
    // writer, as a user would. All lines of the reply.
    Lines copyWithMaster(TcpClient& c, const std::string& image, const std::string& fault = "") {
        // The reply cannot be read in one go: the job stops at its request for the master and
        // sends no final line until the discs are in. The first part is therefore read line by
        // line up to that request, an error or the timeout.
        c.sendLine("burnCopy");
        Lines reply;
        std::string line;
        while (c.readLine(line, 60000)) {
            reply.push_back(line);
            if (line.rfind("INFO Please insert the master CD", 0) == 0 || line.rfind("ERR", 0) == 0)
                break;
        }
        // Fails after an early ERR or a timeout too, and then shows the line that came instead.
        EXPECT_EQ(countPrefix(reply, "INFO Please insert the master CD into the drive No. 1 ("), 1)
            << lastLine(reply);
        // The drive names are fixed here, so a test using this helper must have added "cdr" as
        // reader and "sr0" as writer.
        daemon.simulatorControl({"insert", "cdr", "CD-ROM", "--image", image});
        daemon.simulatorControl({"insert", "sr0", "CD-R"});
        if (!fault.empty())
            daemon.simulatorControl({"fault", "sr0", fault});
        // Reads on to the final line and joins both parts, so that callers can search the whole
        // reply and find the result in its last line.
        Lines rest = c.readReply(120000);
        reply.insert(reply.end(), rest.begin(), rest.end());
        return reply;
    }

    DaemonHarness daemon;
};

// ---- readImage.

TEST_F(CopyOverProtocol, ReadImageAppendsTheSectorsTheVolumeStates) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon(normalMode() + "maxMBytesPerSession = 1000\n");
    // A sparse disc whose primary volume descriptor states 333000 blocks.
    TempDir tree;
    // 333000 sectors of 2048 bytes are 681984000 bytes, or 666000 KB, the size the daemon is
    // expected to log below.
    const long long sectors = 333000;
    {
        // The few fields of an ISO 9660 primary volume descriptor needed here: type 1, the
        // identifier "CD001", the volume name at byte 40, the block count at 80 and the block size
        // at 128 (bytes 00 08, low byte first, are 2048).
        std::string pvd(2048, '\0');
        pvd[0] = 1;
        memcpy(&pvd[1], "CD001", 5);
        memcpy(&pvd[40], "SPARSE_DISC", 11);
        // Stores the count with the low byte first: 333000 is 0x000514C8, so bytes 80 to 83 become
        // C8 14 05 00.
        for (int i = 0; i < 4; ++i)
            pvd[80 + i] = static_cast<char>(sectors >> (8 * i));
        pvd[128] = 0x00;
        pvd[129] = 0x08;
        int fd = open((tree / "sparse.iso").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // The descriptor belongs in sector 16, at byte 32768. The ftruncate after it extends the
        // file to its full length as a hole, so the large disc takes hardly any space.
        ASSERT_EQ(pwrite(fd, pvd.data(), pvd.size(), 16 * 2048), 2048);
        ASSERT_EQ(ftruncate(fd, sectors * 2048), 0);
        close(fd);
    }
    ASSERT_EQ(
        daemon.simulatorControl({"insert", "sr0", "CD-ROM", "--image", tree / "sparse.iso"}).status,
        0);
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    Lines reply = ask(*c, "readImage", 120000);
    // The output is cut because a disc of this size could otherwise bury the failure message.
    ASSERT_EQ(lastLine(reply), "OK readcd success") << daemon.output().substr(0, 20000);
    EXPECT_TRUE(daemon.waitForOutput("size = 666000 KB", 1000));
    EXPECT_TRUE(daemon.waitForOutput("volume ID = SPARSE_DISC", 1000));
    EXPECT_TRUE(daemon.waitForOutput("sectors=0-333000", 1000));
    EXPECT_TRUE(hasLine(reply, "HINT cdrecord started"));
    // One percent line per sector, the last at 100.
    EXPECT_EQ(countPrefix(reply, "HINT percentDone "), sectors);
    EXPECT_TRUE(hasLine(reply, "HINT percentDone 100.000000"));
    // The name of the session's directory is not known to the test, so the track is searched for
    // by name. Exactly one may exist, or the size check could look at the wrong file.
    std::vector<std::string> tracks = filesNamed(daemon.spoolDir, "track001.iso");
    ASSERT_EQ(tracks.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat(tracks[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_size, sectors * 2048);
    EXPECT_NE(show("sr0").find("tray:            open"), std::string::npos) << show("sr0");
}

// The configuration lacks the "simulation = off" of normalMode(). The command then reports success
// without progress lines and without data in the spool.
TEST_F(CopyOverProtocol, ReadImageInSimulationReadsNothingAndSucceeds) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("");
    daemon.simulatorControl({"insert", "sr0", "CD-ROM"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    Lines reply = ask(*c, "readImage");
    ASSERT_EQ(lastLine(reply), "OK readcd success") << daemon.output();
    EXPECT_EQ(countPrefix(reply, "HINT percentDone"), 0);
    // Both outcomes are accepted: no track file at all, or one that was created and stayed empty.
    for (const std::string& track : filesNamed(daemon.spoolDir, "track001.iso")) {
        struct stat st {};
        EXPECT_TRUE(stat(track.c_str(), &st) != 0 || st.st_size == 0) << track;
    }
    // The session was closed with the job.
    EXPECT_EQ(lastLine(ask(*c, "mkdir x 755 0")), "ERR no open session");
}

// The session is opened first, so that the refusal comes from the switched-off setting and not
// from a lacking session.
TEST_F(CopyOverProtocol, ReadImageRefusedWithoutImportSupport) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("importImageSupport = off\n");
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "readImage")), "ERR error in command");
}

// ---- burnCopy.

struct CopyCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    const char* cdrdao;
    const char* firstHint;  // what shows the copy's progress
};

// Runs its test once per CopyCase, with the helpers of CopyOverProtocol at hand.
class CopyWithVerify : public CopyOverProtocol, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(CopyWithVerify, CopiesTheMasterAndVerifiesIt) {
    daemon.addSimulatedDrive("cdr", "0,0,0");
    daemon.addSimulatedDrive("sr0", "0,1,0");
    startDaemon(normalMode() + "cdrdao = " + GetParam().cdrdao + "\n");
    TempDir tree;
    auto c = client();
    // burnCopy works without newSession, so the option is set on the bare connection.
    EXPECT_EQ(lastLine(ask(*c, "setVerify")), "OK ");
    Lines reply = copyWithMaster(*c, masterImage(tree));
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_GT(countPrefix(reply, GetParam().firstHint), 0);
    EXPECT_TRUE(hasLine(reply, "HINT verifying"));
    EXPECT_TRUE(hasLine(reply, "Dvlverify verify finished: 0 errors")) << daemon.output();
    // The copy holds the master's files.
    EXPECT_EQ(runProgram({"/usr/bin/isoinfo", "-R", "-i", node("sr0"), "-x", "/readme.txt"}).out,
              "the master\n");
    // A successful copy leaves " C OK" in the sessions log; the failure test below checks that the
    // same text is absent.
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" C OK"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Tools, CopyWithVerify,
                         ::testing::Values(CopyCase{"Cdrdao", "on", "HINT Track 01: "},
                                           CopyCase{"Cdrecord", "off", "HINT Track 01: "}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault is given to the writer only after both discs are in, so the job gets past its request
// for the master and fails in the copy itself.
TEST_F(CopyOverProtocol, FailingCdrdaoCopyIsAFailure) {
    daemon.addSimulatedDrive("cdr", "0,0,0");
    daemon.addSimulatedDrive("sr0", "0,1,0");
    startDaemon(normalMode() + "cdrdao = on\n");
    TempDir tree;
    auto c = client();
    Lines reply = copyWithMaster(*c, masterImage(tree), "sense-error");
    EXPECT_EQ(lastLine(reply).rfind("ERR ERROR: ", 0), 0u) << lastLine(reply);
    EXPECT_EQ(readFile(daemon.logDir + "/sessions").find(" C OK"), std::string::npos);
}

TEST_F(CopyOverProtocol, TwoCopiesEndWithTheMasterEjected) {
    daemon.addSimulatedDrive("cdr", "0,0,0");
    daemon.addSimulatedDrive("sr0", "0,1,0");
    startDaemon(normalMode());
    TempDir tree;
    // copyWithMaster() inserts only one blank. The autoload set up here supplies the disc for the
    // second copy.
    daemon.simulatorControl({"autoload", "sr0", "CD-R"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "setCopies 2")), "OK ");
    Lines reply = copyWithMaster(*c, masterImage(tree));
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("cdrecord success (copy 2)", 1000));
    EXPECT_NE(show("cdr").find("tray:            open"), std::string::npos) << show("cdr");
    EXPECT_NE(show("sr0").find("tray:            open"), std::string::npos) << show("sr0");
    // The robot took the first copy out when the second disc was wanted.
    EXPECT_TRUE(fs::exists(daemon.simDir + "/out/sr0-1.iso"))
        << show("sr0") << runProgram({"/bin/ls", "-la", daemon.simDir, daemon.simDir + "/out"}).out
        << readFile(daemon.simDir + "/runs");
    const std::string sessions = readFile(daemon.logDir + "/sessions");
    // The first and the last match differ only if there are at least two entries. With one entry
    // they coincide, and with none both are npos, so either case fails.
    EXPECT_NE(sessions.find(" C OK"), sessions.rfind(" C OK"));
}

TEST_F(CopyOverProtocol, BurnCopyNeedsCopySupport) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("copySupport = off\n");
    auto c = client();
    // The refusal is the whole reply. No master is asked for, so a plain ask() is enough here.
    EXPECT_EQ(lastLine(ask(*c, "burnCopy")), "ERR not supported");
}

// ---- Verifying a written session with the real program.

class VerifySession : public CopyOverProtocol {
protected:
    // The burns write through a wrapper of the simulated cdrecord that,
    // for write runs, applies `tamper` afterwards (or before, for "missing").
    void startWith(const std::string& tamper) {
        daemon.addSimulatedDrive("sr0", "0,0,0");
        const std::string wrapper = daemon.path("cdrecord-wrapper");
        // A write run is known by its -data argument; the blanks around $* let it match in first
        // or last place too. "missing" adds late.txt to the spooled tracks before the write,
        // "byte" changes one letter on the written disc without changing its length. The tool's
        // exit status is passed on, so the burn itself still counts as successful and only the
        // verification can object.
        writeFile(wrapper,
                  "#!/bin/sh\n"
                  "case \" $* \" in *\" -data \"*) write=1;; *) write=0;; esac\n"
                  "if [ $write = 1 ] && [ \"$TAMPER\" = missing ]; then\n"
                  "  for d in " +
                      daemon.spoolDir +
                      "/*/track001; do echo late > \"$d/late.txt\"; done\n"
                      "fi\n" +
                      binPath("sim/cdrecord") +
                      " \"$@\"; rc=$?\n"
                      "if [ $write = 1 ] && [ \"$TAMPER\" = byte ]; then\n"
                      "  perl -0777 -pi -e 's/MARKER-ORIGINAL/MARKER-0RIGINAL/' " +
                      node("sr0") +
                      "\n"
                      "fi\n"
                      "exit $rc\n",
                  0755);
        // Must be set before the start: the wrapper gets the variable through the daemon's
        // environment.
        daemon.env["TAMPER"] = tamper;
        // With imageOnTheFly off the image is finished before cdrecord runs. A file that the
        // wrapper adds to the spool at that point is therefore missing on the disc.
        startDaemon(normalMode(wrapper) + "imageOnTheFly = off\n");
        daemon.simulatorControl({"insert", "sr0", "CD-R"});
    }

    // Uploads the files the tampering relies on: docs/a.txt holds the marker that "byte" alters,
    // while b.bin is all 'b' and cannot match it. setVerify follows newSession, since opening a
    // session resets the options.
    Lines burnVerified(TcpClient& c) {
        EXPECT_EQ(lastLine(ask(c, "newSession")), "OK ");
        putFile(c, "docs/a.txt", "MARKER-ORIGINAL and more\n");
        putFile(c, "b.bin", std::string(200000, 'b'));
        EXPECT_EQ(lastLine(ask(c, "setVerify")), "OK ");
        return ask(c, "burnSession");
    }
};

TEST_F(VerifySession, WrittenSessionPasses) {
    startWith("none");
    auto c = client();
    Lines reply = burnVerified(*c);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(hasLine(reply, "HINT verifying"));
    EXPECT_TRUE(hasLine(reply, "Dvlverify verify finished: 0 errors"));
    EXPECT_EQ(countPrefix(reply, "Dvlverify error:"), 0);
}

TEST_F(VerifySession, ChangedByteFailsWithOneError) {
    startWith("byte");
    auto c = client();
    Lines reply = burnVerified(*c);
    EXPECT_EQ(lastLine(reply), "ERR 1 verify errors") << daemon.output();
    // The total and the count for docs/a.txt are both 1, so the damaged file is reported and b.bin
    // is not.
    EXPECT_EQ(countPrefix(reply, "Dvlverify error:"), 1);
    EXPECT_EQ(countPrefix(reply, "Dvlverify error: docs/a.txt"), 1);
}

TEST_F(VerifySession, FileMissingOnTheDiscFails) {
    startWith("missing");
    auto c = client();
    Lines reply = burnVerified(*c);
    EXPECT_EQ(lastLine(reply), "ERR 1 verify errors") << daemon.output();
    EXPECT_TRUE(hasLine(reply, "Dvlverify error: late.txt: not found on the disc"));
}

TEST_F(VerifySession, ImageTrackIsComparedWithTheDisc) {
    startWith("none");
    TempDir tree;
    // The image is uploaded as a finished track, so the verification has an image file to compare
    // with the disc instead of a directory of files.
    const std::string image = readFile(masterImage(tree));
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    c->send("putTrack iso " + std::to_string(image.size()) + "\n" + image);
    ASSERT_EQ(lastLine(c->readReply()).rfind("OK", 0), 0u);
    EXPECT_EQ(lastLine(ask(*c, "setVerify")), "OK ");
    Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(hasLine(reply, "Dvlverify verify finished: 0 errors"));
    EXPECT_TRUE(daemon.waitForOutput("track001.iso", 1000));
}

TEST_F(VerifySession, CancelDuringVerificationCountsAsPassed) {
    startWith("none");
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    putFile(*c, "docs/a.txt", "MARKER-ORIGINAL\n");
    // 30 MiB give the verification something to read while the cancel arrives. One byte in each
    // 4096-byte block holds the low 8 bits of the block number, so neighbouring blocks differ.
    std::string big(30 << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>(i >> 12);
    putFile(*c, "big.bin", big);
    EXPECT_EQ(lastLine(ask(*c, "setVerify")), "OK ");
    c->sendLine("burnSession");
    std::string line;
    // Ends at the hint or when no line comes in time; in the second case the ASSERT below shows
    // the last line read.
    while (c->readLine(line, 60000) && line != "HINT verifying") {
    }
    ASSERT_EQ(line, "HINT verifying");
    // Waiting already when the program prints its first line.
    c->sendLine("cancel");
    Lines reply = c->readReply(60000);
    EXPECT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("cancelling Dvlverify...", 1000));
    // The cancelled program must be gone by the time the reply ends. It is recognised by the
    // writer's node on its command line.
    EXPECT_EQ(processesMentioning(node("sr0")), 0);
}

}  // namespace
