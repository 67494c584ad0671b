// The daemon's command line and signals as a user meets them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;

namespace {

// Compared character for character after the banner and the usage line, so a reworded option or a
// changed tab must be changed here as well.
const char* kUsageTail =
    "\t--config=FILE\tthe configuration file to use\n"
    "\t--fg\t\tdo not go to the background\n"
    "\t--stdout\twrite the log to stdout\n"
    "\n";

}  // namespace

TEST(Startup, UnknownOptionPrintsUsageAndExitsZero) {
    // "--config" lacks its "=FILE" and "-fg" has one dash too few, so both must be refused just
    // like a made-up option.
    for (const char* option : {"--badoption", "--config", "-fg"}) {
        SCOPED_TRACE(option);
        TempDir dir;
        RunResult r = runProgram({binPath("Dravnel"), option}, "",
                                 {{"CONFIGDIR", dir.path()}, {"pidFile", dir / "pid"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Dravnel Elite 2.6.92n\nUsage: " + binPath("Dravnel") + " [options]\n" +
                             kUsageTail);
        // Nothing was started: no configuration file, no pid file.
        EXPECT_FALSE(fileExists(dir / "config"));
        EXPECT_FALSE(fileExists(dir / "pid"));
    }
}

TEST(Startup, ForegroundDaemonLogsBannerWritesPidAndEndsOnSigterm) {
    DaemonHarness daemon;
    daemon.writeConfig();
    daemon.start();
    // The snapshot is taken only once this text has appeared; the banner must have been printed by
    // then.
    ASSERT_TRUE(daemon.waitForOutput("uid = "));
    std::string out = daemon.output();
    EXPECT_NE(out.find(" L1 *** Dravnel Elite 2.6.92n, "), std::string::npos) << out;
    EXPECT_EQ(readFile(daemon.pidFile), std::to_string(daemon.pid) + "\n");
    EXPECT_EQ(daemon.stop(), 0);
    // The output is fetched again because `out` was copied before the signal was sent.
    EXPECT_NE(daemon.output().find("sigTermHandler: preparing for termination"), std::string::npos);
}

// A second daemon started on the port of a running one: it leaves the first
// one's pid file alone, says on standard error (and in its log) that the port
// is in use, and ends at once on SIGTERM. The first removes its pid file when
// SIGTERM ends it.
TEST(Startup, SecondDaemonOnABusyPortSaysSoAndEndsOnSigterm) {
    DaemonHarness first;
    first.writeConfig();
    first.start();
    ASSERT_TRUE(first.waitForOutput("uid = "));
    const std::string firstPid = std::to_string(first.pid) + "\n";
    ASSERT_EQ(readFile(first.pidFile), firstPid);

    DaemonHarness second;
    second.port = first.port;
    second.env["pidFile"] = first.pidFile;
    second.separateErrors = true;
    second.writeConfig();
    second.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (second.errors().find("in use") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(second.errors().find("Dravnel: port " + std::to_string(first.port) + " is in use"),
              std::string::npos)
        << second.errors();
    EXPECT_TRUE(second.waitForOutput("port " + std::to_string(first.port) + " is in use", 5000))
        << second.output();
    EXPECT_EQ(readFile(first.pidFile), firstPid);

    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(second.stop(), 0) << second.errors();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
    EXPECT_EQ(readFile(first.pidFile), firstPid);
    // The first daemon still serves.
    TcpClient client(first.port);
    client.sendLine("DVLP");
    const std::vector<std::string> greeting = client.readReply();
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting.back(), "OK connected");

    EXPECT_EQ(first.stop(), 0);
    EXPECT_FALSE(fileExists(first.pidFile));
}
