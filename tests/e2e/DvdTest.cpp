// DVD writing over the wire onto simulated DVD drives with the real image
// builder: data sessions (a blank DVD+RW formatted first, a second session
// added), an image onto a DVD-R, a busy writer, the supported media, the
// medium keys and types, the writer states a waiting client sees, and the
// reuse of a server file for an upload.
//
// The daemon runs with simulation off here, so that dvd+rw-mediainfo
// examines the simulated drive (in simulation mode the requested medium is
// taken as found); the tools are the simulator's all the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

bool hasLine(const Lines& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool hasPrefix(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string lastLine(const Lines& lines) {
    return lines.empty() ? "" : lines.back();
}

class DvdOverProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon's checks without simulation mode need root";
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    void startDaemon(const std::string& extra = "") {
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
        daemon.writeConfig(extra + "logLevel = 5\nejectOnReservation = off\nsimulation = off\n" +
                           "cdrecordInternalPath = " + binPath("sim/cdrecord") + "\n" +
                           "cdrdaoInternalPath = " + binPath("sim/cdrdao") + "\n");
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        // Connections are served once start-up has examined the drives: only
        // then may the tests queue faults for the drives' next runs.
        TcpClient first(daemon.port);
        first.sendLine("DVLP");
        first.readReply();
    }

    std::unique_ptr<TcpClient> client(int level = 4) {
        auto c = std::make_unique<TcpClient>(daemon.port);
        c->sendLine("DVLP");
        greeting = c->readReply();
        EXPECT_EQ(ask(*c, "setProtocol " + std::to_string(level)), Lines{"OK "}) << daemon.output();
        return c;
    }

    static Lines ask(TcpClient& c, const std::string& line, int timeoutMs = 60000) {
        c.sendLine(line);
        return c.readReply(timeoutMs);
    }

    static void putFile(TcpClient& c, const std::string& path, const std::string& data) {
        c.send("putFile " + path + " " + std::to_string(data.size()) + " 644 0\n" + data);
        EXPECT_EQ(c.readReply(), Lines{"OK file stored"});
    }

    std::string node(const std::string& drive = "sr0") { return daemon.simDir + "/dev-" + drive; }
    std::string discFile(const std::string& path, const std::string& drive = "sr0") {
        return runProgram({"/usr/bin/isoinfo", "-i", node(drive), "-x", path}).out;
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
    const auto format = std::find(reply.begin(), reply.end(), "HINT dvd-format started");
    const auto write = std::find(reply.begin(), reply.end(), "HINT growisofs started");
    ASSERT_NE(format, reply.end());
    ASSERT_NE(write, reply.end());
    EXPECT_LT(format, write);
    EXPECT_TRUE(hasPrefix(reply, "HINT capacity "));
    EXPECT_EQ(discFile("/FIRST.TXT;1"), "first session\n");

    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD+RW")), "OK ");
    putFile(*c, "second.txt", "second session\n");
    reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_FALSE(hasLine(reply, "HINT dvd-format started"));
    // The file system grew: both sessions' files are there.
    EXPECT_EQ(discFile("/SECOND.TXT;1"), "second session\n");
    EXPECT_EQ(discFile("/FIRST.TXT;1"), "first session\n");
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" SD OK"), std::string::npos);
}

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
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-RAM")), "ERR No DVD-RAM writer available!");
    daemon.stop();

    startDaemon("DVDSupport = off\n");
    auto d = client();
    EXPECT_FALSE(hasPrefix(greeting, "HINT media"));
    EXPECT_EQ(lastLine(ask(*d, "setMedium DVD+R")), "ERR DVD+R support disabled!");
}

struct KeyCase {
    const char* name;
    const char* insert;    // medium
    const char* preparer;  // of the written disc; null: blank
    std::vector<const char*> commands;
    const char* expectedLine;  // a line the wait sends
    bool accepted;
};

class MediumKeys : public DvdOverProtocol, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MediumKeys, DecideWhetherTheDiscIsTaken) {
    const KeyCase& k = GetParam();
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("waitForCD = 0\n");
    std::vector<std::string> insert = {"insert", "sr0", k.insert};
    if (k.preparer) {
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
    EXPECT_EQ(*(first + 1), "901 DVD+RW expected, DVD-R found -> eject");
}

TEST_F(DvdOverProtocol, WrittenKeyIsReadBack) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setAcceptKey secret")), "OK ");
    putFile(*c, "a.txt", "a");
    ASSERT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setAcceptKey SECRET")), "OK ");
    putFile(*c, "b.txt", "b");
    Lines reply = ask(*c, "burnSession");
    EXPECT_TRUE(hasLine(reply, "903 SECRET") || hasLine(reply, "903 secret")) << daemon.output();
    EXPECT_EQ(lastLine(reply), "OK cdrecord success");
}

TEST_F(DvdOverProtocol, WaitingClientSeesWriterStates) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto holder = client();
    EXPECT_EQ(lastLine(ask(*holder, "newSession")), "OK ");
    putFile(*holder, "a.txt", "a");
    holder->sendLine("burnSession");
    std::string line;
    while (holder->readLine(line) && line != "HINT writer reserved") {
    }
    ASSERT_EQ(line, "HINT writer reserved");
    auto waiting = client();
    EXPECT_EQ(lastLine(ask(*waiting, "newSession")), "OK ");
    putFile(*waiting, "b.txt", "b");
    waiting->sendLine("burnSession");
    bool seen = false;
    for (int i = 0; i < 50 && !seen && waiting->readLine(line, 5000); ++i)
        seen = line.rfind("199 1 ", 0) == 0 && line.find(" reserved by ") != std::string::npos &&
               line.find("@127.0.0.1 00:") != std::string::npos;
    EXPECT_TRUE(seen) << line;
    holder->sendLine("cancel");
    waiting->sendLine("cancel");
}

}  // namespace
