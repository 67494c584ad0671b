// Burning over the wire onto simulated drives with the real image builder:
// data sessions on the fly and through the image file, blanking, image
// streaming, the wait for a disc, copies on two writers and the write faults.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"
#include "support/TlsClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// A whole protocol line of a multi-writer job: an optional writer prefix,
// then one name or code and its text; a second name inside means two lines
// ran into each other.
bool wholeJobLine(const std::string& line) {
    static const std::regex shape("^(W[12] )?(HINT|INFO|CDRECORD|MKISOFS|OK|[0-9]{3}) (.*)$");
    static const std::regex inner("W[12] (HINT|INFO|CDRECORD|MKISOFS|OK|[0-9]{3}) ");
    std::smatch parts;
    if (!std::regex_match(line, parts, shape))
        return false;
    const std::string text = parts[3].str();
    return !std::regex_search(text, inner);
}

// The answer to createImage as it arrives: its lines, and the image made of
// the sectors that follow the 701 lines.
struct StreamedImage {
    Lines lines;
    std::string image;
    std::vector<long> sectorNumbers;
};

StreamedImage receiveImage(TcpClient& c) {
    StreamedImage got;
    std::string stream;
    // Reads until the final line; a 701 line is followed by 2048 raw bytes.
    size_t at = 0;
    for (int idle = 0; idle < 1500;) {
        pollfd p{c.descriptor(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            ++idle;
            continue;
        }
        char piece[65536];
        ssize_t n = read(c.descriptor(), piece, sizeof piece);
        if (n <= 0)
            break;
        stream.append(piece, static_cast<size_t>(n));
        for (;;) {
            size_t eol = stream.find('\n', at);
            if (eol == std::string::npos)
                break;
            std::string line = stream.substr(at, eol - at);
            long number = -1;
            if (sscanf(line.c_str(), "701 sector %ld", &number) == 1) {
                if (stream.size() < eol + 1 + 2048)
                    break;
                got.image += stream.substr(eol + 1, 2048);
                got.sectorNumbers.push_back(number);
                at = eol + 1 + 2048;
            } else {
                at = eol + 1;
            }
            got.lines.push_back(line);
            if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
                return got;
        }
    }
    return got;
}

class BurnOverProtocol : public ::testing::Test {
protected:
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    // `speed` is the simulated drives' time factor (0: no waiting at all).
    void startDaemon(const std::string& extra = "", const std::string& speed = "0") {
        daemon.env["DRAVNEL_SIM_SPEED"] = speed;
        daemon.writeConfig("logLevel = 5\nejectOnReservation = off\n" + extra);
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    std::unique_ptr<TcpClient> client(int level = 4) { return protocolClient(daemon.port, level); }

    static void putFile(TcpClient& c, const std::string& path, const std::string& data) {
        c.send("putFile " + path + " " + std::to_string(data.size()) + " 644 0\n" + data);
        EXPECT_EQ(c.readReply(), Lines{"OK file stored"});
    }

    // A session with two files of the given contents.
    void project(TcpClient& c, const std::string& a, const std::string& b) {
        EXPECT_EQ(lastLine(ask(c, "newSession")), "OK ");
        putFile(c, "docs/a.txt", a);
        putFile(c, "b.bin", b);
    }

    std::string node(const std::string& drive = "sr0") { return daemon.simDir + "/dev-" + drive; }

    // The file `path` of the disc in `drive` as isoinfo extracts it.
    std::string discFile(const std::string& path, const std::string& drive = "sr0") {
        return runProgram({"/usr/bin/isoinfo", "-i", node(drive), "-x", path}).out;
    }
    std::string discListing(const std::string& drive = "sr0") {
        return runProgram({"/usr/bin/isoinfo", "-f", "-i", node(drive)}).out;
    }

    DaemonHarness daemon;
};

struct DataCase {
    const char* name;
    const char* onTheFly;
};

class DataSession : public BurnOverProtocol, public ::testing::WithParamInterface<DataCase> {};

TEST_P(DataSession, DiscHoldsTheUploadsWithProgressInOrder) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon(std::string("imageOnTheFly = ") + GetParam().onTheFly + "\n");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    const std::string a = "first file\n";
    std::string b(300000, '\0');
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>(i * 7 + i / 251);
    project(*c, a, b);
    Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    // The stages in their order.
    const std::vector<std::string> stages = {
        "HINT writer reserved",  "HINT CD detected", "HINT making image", "HINT image ready",
        "HINT cdrecord started", "HINT capacity",    "HINT Track 01:",    "HINT fixating"};
    size_t at = 0;
    for (const std::string& stage : stages) {
        auto found = std::find_if(reply.begin() + static_cast<long>(at), reply.end(),
                                  [&](const std::string& l) { return l.rfind(stage, 0) == 0; });
        ASSERT_NE(found, reply.end()) << stage;
        at = static_cast<size_t>(found - reply.begin());
    }
    EXPECT_EQ(discFile("/DOCS/A.TXT;1"), a);
    EXPECT_TRUE(discFile("/B.BIN;1") == b) << "the disc's copy differs";
    const std::string sessions = readFile(daemon.logDir + "/sessions");
    EXPECT_NE(sessions.find(" S OK"), std::string::npos) << sessions;
    EXPECT_NE(readFile(daemon.logDir + "/CDinfos").find(" OK"), std::string::npos);
    // The burn consumed the session.
    EXPECT_EQ(lastLine(ask(*c, "mkdir x 755 0")), "ERR no open session");
}

INSTANTIATE_TEST_SUITE_P(Modes, DataSession,
                         ::testing::Values(DataCase{"OnTheFly", "on"},
                                           DataCase{"ImageFile", "off"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BurnOverProtocol, SecondSessionShowsOldAndNewFiles) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-RW"});
    auto c = client();
    project(*c, "old\n", "old b\n");
    ASSERT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    putFile(*c, "new.txt", "new\n");
    Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    // The second session starts at the next writable address (in KB on the line).
    auto msinfo = std::find_if(reply.begin(), reply.end(), [](const std::string& l) {
        return l.rfind("HINT msinfo ", 0) == 0;
    });
    ASSERT_NE(msinfo, reply.end());
    int startKB = 0, nextKB = 0;
    ASSERT_EQ(sscanf(msinfo->c_str(), "HINT msinfo %d %d", &startKB, &nextKB), 2);
    const std::string second = std::to_string(nextKB / 2);
    const std::string listing =
        runProgram({"/usr/bin/isoinfo", "-f", "-T", second, "-i", node()}).out;
    EXPECT_NE(listing.find("/NEW.TXT;1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/DOCS/A.TXT;1"), std::string::npos) << listing;
    EXPECT_EQ(runProgram({"/usr/bin/isoinfo", "-T", second, "-i", node(), "-x", "/NEW.TXT;1"}).out,
              "new\n");
}

TEST_F(BurnOverProtocol, BlankFastSucceedsAndWithoutTypeFails) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-RW", "--written"});
    auto c = client();
    Lines fast = ask(*c, "blank fast");
    EXPECT_EQ(lastLine(fast), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(hasLine(fast, "HINT cdrecord started"));
    EXPECT_TRUE(hasPrefix(fast, "HINT percentDone 100"));
    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "blank")), "ERR no blank type given (all, fast or session)");
}

TEST_F(BurnOverProtocol, UploadedImageIsWrittenAsTrack) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    TempDir tree;
    writeFile(tree / "inside.txt", "from the image\n");
    RunResult made = runProgram(
        {"/usr/bin/genisoimage", "-quiet", "-R", "-o", tree / "x.iso", tree / "inside.txt"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string image = readFile(tree / "x.iso");
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    c->send("putTrack iso " + std::to_string(image.size()) + "\n" + image);
    Lines put = c->readReply();
    ASSERT_EQ(lastLine(put).rfind("OK", 0), 0u) << lastLine(put);
    ASSERT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
    EXPECT_EQ(discFile("/INSIDE.TXT;1"), "from the image\n");
}

TEST_F(BurnOverProtocol, CancelWhileWaitingForDisc) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto c = client();
    project(*c, "a", "b");
    c->sendLine("burnSession");
    std::string line;
    while (c->readLine(line) && line != "HINT writer reserved") {
    }
    ASSERT_EQ(line, "HINT writer reserved");
    c->sendLine("cancel");
    EXPECT_EQ(lastLine(c->readReply()), "ERR reservation cancelled");
    // The writer is free again: a blank finds it at once (and fails for lack of a disc).
    EXPECT_EQ(lastLine(ask(*c, "noop")), "OK ");
}

TEST_F(BurnOverProtocol, ReservationTimesOut) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("waitForCD = 0\n");
    auto c = client();
    project(*c, "a", "b");
    Lines reply = ask(*c, "burnSession");
    EXPECT_EQ(lastLine(reply), "ERR reservation timeout");
    EXPECT_TRUE(hasLine(reply, "HINT writer reserved"));
}

TEST_F(BurnOverProtocol, MayNotFitStopsUnlessOverburn) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("overburnSupport = on\n");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    daemon.simulatorControl({"fault", "sr0", "may-not-fit"});
    auto c = client();
    project(*c, "a", std::string(100000, 'b'));
    EXPECT_EQ(lastLine(ask(*c, "burnSession")), "ERR may not fit");
    // A failed burn closes the session as a successful one does.
    EXPECT_EQ(lastLine(ask(*c, "mkdir x 755 0")), "ERR no open session");
    daemon.simulatorControl({"close", "sr0"});
    daemon.simulatorControl({"fault", "sr0", "may-not-fit"});
    project(*c, "a", std::string(100000, 'b'));
    c->sendLine("setOverburn");
    Lines set = c->readReply();
    ASSERT_EQ(lastLine(set), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
}

TEST_F(BurnOverProtocol, PowerCalibrationErrorIsRetried) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    // The retry is worth the operator's notice: it shows at level 2.
    daemon.env["DRAVNEL_SIM_SPEED"] = "0";
    daemon.writeConfig("logLevel = 2\nejectOnReservation = off\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    daemon.simulatorControl({"fault", "sr0", "pca"});
    auto c = client();
    project(*c, "a", "b");
    EXPECT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(daemon.waitForOutput("Server::run_cdrecord() retry 1", 1000)) << daemon.output();
    EXPECT_EQ(discFile("/DOCS/A.TXT;1"), "a");
}

// Reserving offline: the client hears one line before any disc is there and
// nothing after it, and the job still writes the disc.
TEST_F(BurnOverProtocol, ReserveWriterOfflineRepliesOnceAndBurnsOn) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto c = client();
    project(*c, "offline", "b");
    EXPECT_EQ(ask(*c, "burnSession --RESERVEWRITEROFFLINE"),
              Lines{"OK reserving and burning offline"});
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    ASSERT_TRUE(daemon.waitForOutput("cdrecord success")) << daemon.output();
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" S OK"), std::string::npos);
    EXPECT_EQ(discFile("/DOCS/A.TXT;1"), "offline");
    // Nothing of the job (nor of later commands) reaches the client.
    c->sendLine("noop");
    std::string line;
    EXPECT_FALSE(c->readLine(line, 1000)) << line;
}

TEST_F(BurnOverProtocol, ThreeCopiesOnTwoWritersAtLevelSix) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.addSimulatedDrive("sr1", "0,1,0");
    // Writing takes drive time, so one writer cannot finish every copy
    // before the other has found its disc.
    startDaemon("", "0.02");
    daemon.simulatorControl({"autoload", "sr0", "CD-R"});
    daemon.simulatorControl({"autoload", "sr1", "CD-R"});
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    daemon.simulatorControl({"insert", "sr1", "CD-R"});
    auto c = client(6);
    project(*c, "copy me", "b");
    c->sendLine("setCopies 3");
    Lines set = c->readReply();
    ASSERT_EQ(lastLine(set), "OK ");
    Lines reply = ask(*c, "burnSession", 120000);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    int copies = 0;
    bool first = false, second = false;
    for (const std::string& line : reply) {
        // Every line is whole: a writer prefix, or one of the plain lines
        // (the writer states of a part still waiting for its writer too).
        EXPECT_TRUE(line.rfind("W1 ", 0) == 0 || line.rfind("W2 ", 0) == 0 ||
                    line.rfind("HINT", 0) == 0 || line.rfind("OK", 0) == 0 ||
                    line.rfind("INFO", 0) == 0 || line.rfind("CDRECORD", 0) == 0 ||
                    line.rfind("MKISOFS", 0) == 0 || line.rfind("199 ", 0) == 0)
            << line;
        if (line.find("101 cdrecord success (copy ") != std::string::npos)
            ++copies;
        first = first || line.rfind("W1 ", 0) == 0;
        second = second || line.rfind("W2 ", 0) == 0;
    }
    EXPECT_EQ(copies, 3);
    EXPECT_TRUE(first && second);
}

// A disc without room for another session is written closed on a second
// attempt; that attempt's choice stays with it: the connection's next job
// writes an open session again.
TEST_F(BurnOverProtocol, ClosedRewriteStaysWithItsDisc) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R", "--capacity", "11000"});
    auto c = client();
    project(*c, "a", "b");
    Lines first = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(first), "OK cdrecord success") << daemon.output();
    EXPECT_NE(std::find(first.begin(), first.end(), "HINT CD was closed"), first.end());
    EXPECT_TRUE(daemon.waitForOutput("Server::run_cdrecord() retry 1", 1000)) << daemon.output();

    daemon.simulatorControl({"remove-medium", "sr0"});
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    project(*c, "c", "d");
    Lines second = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(second), "OK cdrecord success") << daemon.output();
    EXPECT_EQ(std::find(second.begin(), second.end(), "HINT CD was closed"), second.end());
}

// Two parts of one job, one of them rewriting its full disc closed, while
// both read the job's options (run under ThreadSanitizer too: the parts
// share no option they write). The other writer gets its disc only after
// the closed rewrite, and still writes an open session.
TEST_F(BurnOverProtocol, ClosedRewriteOnOneWriterLeavesTheOtherOpen) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.addSimulatedDrive("sr1", "0,1,0");
    daemon.env["DRAVNEL_MEDIUM_POLL_MS"] = "50";
    startDaemon();
    auto c = client(6);
    project(*c, "two parts", "b");
    c->sendLine("setCopies 2");
    Lines set = c->readReply();
    ASSERT_EQ(lastLine(set), "OK ");
    c->sendLine("burnSession");
    // Both parts hold their copy and wait for a disc before any is there.
    Lines reply;
    bool first = false, second = false;
    for (std::string line; !(first && second) && c->readLine(line, 60000);) {
        reply.push_back(line);
        first = first || line == "W1 HINT writer reserved";
        second = second || line == "W2 HINT writer reserved";
    }
    ASSERT_TRUE(first && second) << daemon.output();
    daemon.simulatorControl({"insert", "sr0", "CD-R", "--capacity", "11000"});
    ASSERT_TRUE(daemon.waitForOutput("Server::run_cdrecord() retry 1", 60000)) << daemon.output();
    daemon.simulatorControl({"insert", "sr1", "CD-R"});
    for (const std::string& line : c->readReply(120000))
        reply.push_back(line);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    int closed = 0;
    for (const std::string& line : reply)
        closed += line.find("HINT CD was closed") != std::string::npos;
    EXPECT_EQ(closed, 1);
    EXPECT_NE(std::find(reply.begin(), reply.end(), "W1 HINT CD was closed"), reply.end());
    EXPECT_EQ(discFile("/DOCS/A.TXT;1", "sr1"), "two parts");
}

TEST_F(BurnOverProtocol, CreateImageStreamsSectorsWithinTheBudget) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto c = client();
    std::string b(70000, '\0');
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>(i % 253);
    project(*c, "streamed\n", b);
    c->sendLine("createImage");
    // The reply as raw bytes: lines, and 2048 bytes after each 701 line.
    std::string stream;
    const std::string end = "OK cdrecord success\n";
    for (int rounds = 0; rounds < 3000; ++rounds) {
        pollfd p{c->descriptor(), POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char piece[65536];
            ssize_t n = read(c->descriptor(), piece, sizeof piece);
            if (n <= 0)
                break;
            stream.append(piece, static_cast<size_t>(n));
        }
        if (stream.size() >= end.size() &&
            stream.compare(stream.size() - end.size(), end.size(), end) == 0)
            break;
    }
    std::string image;
    Lines lines;
    for (size_t at = 0; at < stream.size();) {
        size_t eol = stream.find('\n', at);
        ASSERT_NE(eol, std::string::npos);
        std::string line = stream.substr(at, eol - at);
        lines.push_back(line);
        at = eol + 1;
        if (line.rfind("701 sector ", 0) == 0) {
            EXPECT_EQ(line, "701 sector " + std::to_string(image.size() / 2048));
            image += stream.substr(at, 2048);
            at += 2048;
        }
    }
    EXPECT_TRUE(hasLine(lines, "HINT making image"));
    EXPECT_EQ(lastLine(lines), "OK cdrecord success");
    TempDir out;
    writeFile(out / "image.iso", image);
    EXPECT_EQ(runProgram({"/usr/bin/isoinfo", "-i", out / "image.iso", "-x", "/DOCS/A.TXT;1"}).out,
              "streamed\n");
    EXPECT_TRUE(runProgram({"/usr/bin/isoinfo", "-i", out / "image.iso", "-x", "/B.BIN;1"}).out ==
                b);
}

// The transfer budget stops the stream at the first sector beyond it, after
// every sector it allowed has reached the client.
struct BudgetCase {
    const char* name;
    int limitMB;
    long sectorsSent;
};

class CreateImageBudget : public BurnOverProtocol,
                          public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(CreateImageBudget, StopsAtTheFirstSectorBeyondIt) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("transferLimitMB = " + std::to_string(GetParam().limitMB) + "\n");
    auto c = client();
    project(*c, "a", std::string(1500000, 'b'));  // an image of about 750 sectors
    c->sendLine("createImage");
    StreamedImage got = receiveImage(*c);
    EXPECT_EQ(lastLine(got.lines),
              "ERR The transfer of image files is currently limited by the owner of the server "
              "to " +
                  std::to_string(GetParam().limitMB) + " MB!");
    std::vector<long> expected(static_cast<size_t>(GetParam().sectorsSent));
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<long>(i);
    EXPECT_EQ(got.sectorNumbers, expected);
    EXPECT_EQ(got.image.size(), expected.size() * 2048);
    // Failed or not, createImage consumed the session.
    EXPECT_EQ(lastLine(ask(*c, "mkdir x 755 0")), "ERR no open session");
}

INSTANTIATE_TEST_SUITE_P(Limits, CreateImageBudget,
                         ::testing::Values(BudgetCase{"None", 0, 0},
                                           BudgetCase{"OneMegabyte", 1, 512}),
                         [](const auto& info) { return std::string(info.param.name); });

// A part of a two-copy job that finds every writer taken waits in the queue
// and reports its rank like any waiting job, without a writer prefix.
TEST_F(BurnOverProtocol, CopyPartWaitingInTheQueueReportsItsRank) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.addSimulatedDrive("sr1", "0,1,0");
    startDaemon();
    daemon.simulatorControl({"autoload", "sr1", "CD-R"});
    daemon.simulatorControl({"insert", "sr1", "CD-R"});
    // Another client holds sr0 (the first free writer) waiting for a disc.
    auto holder = client();
    project(*holder, "a", "b");
    holder->sendLine("burnSession");
    std::string line;
    while (holder->readLine(line) && line != "HINT writer reserved") {
    }
    ASSERT_EQ(line, "HINT writer reserved");

    auto c = client(6);
    project(*c, "two copies", "b");
    ASSERT_EQ(lastLine(ask(*c, "setCopies 2")), "OK ");
    Lines reply = ask(*c, "burnSession", 120000);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(hasLine(reply, "HINT rank 1")) << ::testing::PrintToString(reply);
    EXPECT_EQ(std::count_if(reply.begin(), reply.end(),
                            [](const std::string& l) {
                                return l.rfind("W2 101 cdrecord success (copy ", 0) == 0;
                            }),
              2);
    EXPECT_EQ(daemon.output().find("Has no writer"), std::string::npos);

    holder->sendLine("cancel");
    EXPECT_EQ(lastLine(holder->readReply()), "ERR reservation cancelled");
}

// A two-copy job waiting in the queue behind two writers that other clients
// hold, and what becomes of it once the writers are free and hold blank discs.
class QueuedCopies : public BurnOverProtocol {
protected:
    void SetUp() override {
        daemon.addSimulatedDrive("sr0", "0,0,0");
        daemon.addSimulatedDrive("sr1", "0,1,0");
        startDaemon();
        for (auto& holder : holders) {
            holder = client();
            project(*holder, "held", "b");
            holder->sendLine("burnSession");
            std::string line;
            while (holder->readLine(line) && line != "HINT writer reserved") {
            }
            ASSERT_EQ(line, "HINT writer reserved");
        }
        job = client();
        project(*job, "two copies", "b");
        ASSERT_EQ(lastLine(ask(*job, "setCopies 2")), "OK ");
        job->sendLine("burnSession");
        std::string line;
        while (job->readLine(line) && line.rfind("HINT rank ", 0) != 0) {
        }
        ASSERT_EQ(line.rfind("HINT rank ", 0), 0u) << line;
    }

    // Lets the holders go, puts blank discs into both writers and gives a
    // part of the job that still waited time to take a writer and burn.
    void freeTheWriters() {
        for (auto& holder : holders) {
            holder->sendLine("cancel");
            EXPECT_EQ(lastLine(holder->readReply()), "ERR reservation cancelled");
        }
        daemon.simulatorControl({"insert", "sr0", "CD-R"});
        daemon.simulatorControl({"insert", "sr1", "CD-R"});
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }

    // No disc was written and no burn was recorded as successful.
    void expectNothingBurned() {
        for (const char* drive : {"sr0", "sr1"}) {
            const std::string shown = daemon.simulatorControl({"show", drive}).out;
            EXPECT_NE(shown.find("medium:          CD-R, blank"), std::string::npos)
                << drive << "\n"
                << shown;
        }
        const std::string path = daemon.logDir + "/sessions";
        const std::string sessions = fileExists(path) ? readFile(path) : "";
        EXPECT_EQ(sessions.find(" OK\n"), std::string::npos) << sessions;
        EXPECT_EQ(daemon.output().find("ThreadSanitizer"), std::string::npos) << daemon.output();
    }

    std::unique_ptr<TcpClient> holders[2];
    std::unique_ptr<TcpClient> job;
};

// The cancel ends both parts at once: the answer comes without waiting for
// a writer, and no copy is burned later.
TEST_F(QueuedCopies, CancelEndsEveryPartOfTheJob) {
    job->sendLine("cancel");
    EXPECT_EQ(lastLine(job->readReply(5000)), "ERR waiting for writer cancelled")
        << daemon.output();
    freeTheWriters();
    expectNothingBurned();
    EXPECT_EQ(lastLine(ask(*job, "noop")), "OK ");
}

// A client that goes away while its job waits gets no copy burned.
TEST_F(QueuedCopies, ClientLeavingEndsEveryPartOfTheJob) {
    job.reset();
    // The connection thread notices at its next look at the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    freeTheWriters();
    expectNothingBurned();
}

// Over TLS at protocol level 6 the two parts of a job write their tool and
// progress lines through one connection while the connection thread reads
// the client's lines: every line arrives whole.
TEST_F(BurnOverProtocol, TlsBurnOnTwoWritersKeepsEveryLineWhole) {
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl command not found";
    ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/ssl.pem", daemon.path("cert.pem")), "");
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.addSimulatedDrive("sr1", "0,1,0");
    // Progress over time, so the parts overlap.
    daemon.env["DRAVNEL_SIM_SPEED"] = "0.02";
    daemon.writeConfig("logLevel = 5\nejectOnReservation = off\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    daemon.simulatorControl({"insert", "sr1", "CD-R"});

    TcpClient plain(daemon.port);
    plain.sendLine("DVLPS");
    std::string line;
    ASSERT_TRUE(plain.readLine(line));
    ASSERT_EQ(line, "SSL: JRE");
    TlsClient tls(plain.descriptor(), daemon.path("cert.pem"));
    ASSERT_TRUE(tls.handshake());
    EXPECT_EQ(lastLine(tls.readReply()), "OK connected");
    auto tlsAsk = [&](const std::string& command) {
        tls.send(command + "\n");
        return lastLine(tls.readReply());
    };
    ASSERT_EQ(tlsAsk("newSession"), "OK ");
    std::string big(2000000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 13 + i / 509);
    tls.send("putFile big.bin " + std::to_string(big.size()) + " 644 0\n" + big);
    ASSERT_EQ(lastLine(tls.readReply()), "OK file stored");
    // Options of the session, after newSession.
    for (const char* setting :
         {"setProtocol 6", "setShowCdrecord", "setShowMkisofs", "setCopies 2"})
        ASSERT_EQ(tlsAsk(setting), "OK ") << setting;

    // One part writes on sr1 at once; the other waits for a disc in sr0 and
    // reads the lines the client sends meanwhile (accept commands addressed
    // to writer 1, harmless to either part).
    tls.send("burnSession\n");
    Lines reply;
    int sent = 0;
    bool inserted = false;
    while (tls.readLine(line)) {
        reply.push_back(line);
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
            break;
        if (reply.size() % 5 == 0 && sent < 40) {
            tls.send("W1 setAcceptEmptyCD\n");
            ++sent;
        }
        if (!inserted && line.find("101 cdrecord success (copy 1)") != std::string::npos) {
            daemon.simulatorControl({"insert", "sr0", "CD-R"});
            inserted = true;
        }
    }
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    bool cdrecord[2] = {}, hint[2] = {};
    for (const std::string& l : reply) {
        EXPECT_TRUE(wholeJobLine(l)) << l;
        for (int w = 0; w < 2; ++w) {
            const std::string prefix = "W" + std::to_string(w + 1) + " ";
            cdrecord[w] = cdrecord[w] || l.rfind(prefix + "CDRECORD ", 0) == 0;
            hint[w] = hint[w] || l.rfind(prefix + "HINT Track 01: ", 0) == 0;
        }
    }
    EXPECT_TRUE(cdrecord[0] && cdrecord[1] && hint[0] && hint[1]);
    // Lines that the job did not take run as commands afterwards.
    tls.send("noop\n");
    while (tls.readLine(line) && line != "OK ") {
        EXPECT_EQ(line.rfind("ERR ", 0), 0u) << line;
    }
    EXPECT_EQ(line, "OK ");
    EXPECT_EQ(daemon.output().find("ThreadSanitizer"), std::string::npos) << daemon.output();
}

// A client that goes away in the middle of a burn costs neither the writer
// nor the daemon: the next client burns on the same writer.
TEST_F(BurnOverProtocol, DisconnectDuringBurnFreesTheWriter) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.env["DRAVNEL_SIM_SPEED"] = "0.02";
    daemon.writeConfig("logLevel = 5\nejectOnReservation = off\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    daemon.simulatorControl({"autoload", "sr0", "CD-R"});
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    {
        auto c = client();
        project(*c, "gone", std::string(3000000, 'g'));
        c->sendLine("burnSession");
        std::string line;
        while (c->readLine(line) && line.rfind("HINT Track 01:", 0) != 0) {
        }
        ASSERT_EQ(line.rfind("HINT Track 01:", 0), 0u) << line;
    }
    auto next = client();
    project(*next, "next", "b");
    Lines reply = ask(*next, "burnSession", 120000);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_TRUE(daemon.running());
}

// createImage sends the image genisoimage makes of the session with the
// same options, sector by sector; a placeholder file gives one 702 line
// and none of its sectors.
TEST_F(BurnOverProtocol, CreateImageSendsTheImageBuilderOutput) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto c = client();
    std::string b(70000, '\0');
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<char>(i % 251);
    project(*c, "streamed\n", b);
    ASSERT_EQ(lastLine(ask(*c, "putDummy big.dat 5000 644 0 big.dat")), "OK dummy created");
    c->sendLine("createImage");
    StreamedImage got = receiveImage(*c);
    ASSERT_EQ(lastLine(got.lines), "OK cdrecord success") << daemon.output();
    ASSERT_EQ(std::count_if(got.lines.begin(), got.lines.end(),
                            [](const std::string& l) { return l.rfind("702 ", 0) == 0; }),
              1);
    EXPECT_TRUE(hasLine(got.lines, "702 5000 big.dat"));

    // The same run of the image builder by hand: its arguments and its
    // directory as the daemon logged them.
    const std::string log = daemon.output();
    const size_t started = log.rfind("Server::createISOImage() ");
    ASSERT_NE(started, std::string::npos);
    std::istringstream rest(log.substr(started));
    std::string line, directory;
    std::getline(rest, line);
    directory = line.substr(line.find("createISOImage() ") + 17);
    std::vector<std::string> argv = {"/bin/sh", "-c",      "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",      directory, "/usr/bin/genisoimage"};
    static const std::regex argument(R"re(^.* L\d +\d+: "(.*)"$)re");
    bool inCommand = false;
    while (std::getline(rest, line)) {
        std::smatch m;
        if (line.find("Process: \"") != std::string::npos) {
            if (inCommand)
                break;
            inCommand = line.find("mkisofs\"") != std::string::npos;
        } else if (inCommand && std::regex_match(line, m, argument)) {
            argv.push_back(m[1].str());
        } else if (inCommand) {
            break;
        }
    }
    ASSERT_GT(argv.size(), 8u) << log;
    RunResult reference = runProgram(argv);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string& whole = reference.out;
    ASSERT_EQ(whole.size() % 2048, 0u);
    const long total = static_cast<long>(whole.size() / 2048);

    // The placeholder's sector and the one after it (5000 bytes) are missing.
    long placeholder = -1;
    for (long s = 0; s < total; ++s)
        if (whole.compare(static_cast<size_t>(s) * 2048, 7, "///... ") == 0)
            placeholder = s;
    ASSERT_GE(placeholder, 0);
    std::vector<long> expectedNumbers;
    std::string expectedImage;
    for (long s = 0; s < total; ++s) {
        if (s >= placeholder && s < placeholder + 3)
            continue;
        expectedNumbers.push_back(s);
        std::string sector = whole.substr(static_cast<size_t>(s) * 2048, 2048);
        expectedImage += sector;
    }
    EXPECT_EQ(got.sectorNumbers, expectedNumbers);
    ASSERT_EQ(got.image.size(), expectedImage.size());
    // Only the volume descriptors' creation, modification and effective
    // dates (offsets 813 to 880 of each descriptor) may differ: they are
    // the time of the run.
    std::vector<size_t> differing;
    for (size_t i = 0; i < expectedImage.size(); ++i)
        if (got.image[i] != expectedImage[i])
            differing.push_back(i);
    for (size_t offset : differing) {
        const size_t sector = offset / 2048, within = offset % 2048;
        EXPECT_TRUE(sector >= 16 && sector < 20 && within >= 813 && within < 881)
            << "sector " << sector << " byte " << within;
    }
}

}  // namespace
