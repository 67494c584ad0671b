// The log file of the running daemon under the faults a busy site meets: a
// rotation tool that moves the file while it cannot be recreated, and a
// client flooding it with bad commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// One protocol exchange, so the daemon has something to log.
void talk(int port, const std::string& who) {
    TcpClient client(port);
    client.sendLine("DVLP");
    Lines greeting = client.readReply();
    ASSERT_FALSE(greeting.empty());
    client.sendLine("system " + who);
    EXPECT_EQ(client.readReply(), Lines{"OK "});
    client.sendLine("quit");
    client.readReply();
}

}  // namespace

// mv log away; kill -HUP (the new file cannot be made); mv away log; kill
// -HUP: the daemon keeps logging all the way through.
TEST(DaemonLog, FailedReopenKeepsLoggingAndTheNextReopenRecovers) {
    DaemonHarness daemon;
    daemon.logToStdout = false;
    daemon.writeConfig("logLevel = 3\n");
    daemon.start();
    const std::string log = daemon.logDir + "/log";
    const std::string away = daemon.logDir + "/away";
    ASSERT_TRUE(waitForFileText(log, "uid = ")) << daemon.output();

    ASSERT_EQ(rename(log.c_str(), away.c_str()), 0);
    // A directory in its place: not even root can open it as the log.
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    daemon.signal(SIGHUP);
    talk(daemon.port, "first-client");
    EXPECT_TRUE(waitForFileText(away, "command: <system first-client>")) << readFile(away);
    EXPECT_TRUE(waitForFileText(away, "cannot open " + log));

    ASSERT_EQ(rmdir(log.c_str()), 0);
    ASSERT_EQ(rename(away.c_str(), log.c_str()), 0);
    daemon.signal(SIGHUP);
    talk(daemon.port, "second-client");
    EXPECT_TRUE(waitForFileText(log, "command: <system second-client>")) << readFile(log);
    EXPECT_EQ(daemon.stop(), 0);
}

// At level 2 every bad command leaves one written exception line between
// lines kept only for the support page: they fold into one line.
TEST(DaemonLog, FloodOfBadCommandsIsFolded) {
    DaemonHarness daemon;
    daemon.writeConfig("logLevel = 2\nsupportForm = on\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    TcpClient client(daemon.port);
    client.sendLine("DVLP");
    ASSERT_FALSE(client.readReply().empty());
    constexpr int kFlood = 200;
    std::string flood;
    for (int i = 0; i < kFlood; ++i)
        flood += "noSuchCommand\n";
    client.send(flood);
    for (int i = 0; i < kFlood; ++i)
        ASSERT_EQ(client.readReply(), Lines{"ERR unknown command"});
    client.sendLine("quit");
    client.readReply();
    ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated")) << daemon.output();
    const std::string out = daemon.output();
    EXPECT_EQ(count(out, "exception: unknown command"), 1) << out.substr(0, 4000);
    EXPECT_NE(out.find("repeated " + std::to_string(kFlood - 1) + " times"), std::string::npos);
    EXPECT_EQ(daemon.stop(), 0);
}
