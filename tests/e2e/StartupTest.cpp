// The daemon's command line and signals as a user meets them.
#include <gtest/gtest.h>
#include <signal.h>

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
