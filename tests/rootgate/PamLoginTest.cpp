// login with PAM on, end to end: the running daemon asks the built gate, which
// asks the machine's PAM stack about a throwaway user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "GateTestSupport.h"
#include "support/DaemonHarness.h"

using namespace gatetest;
using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// Holds one client conversation with a daemon whose configuration names the built gate: a wrong
// password, a refused noop, the right password, then an accepted noop, all on one connection. The
// user and, where the machine has none installed, the PAM service file are made for this test.
// Once the daemon has stopped, its output must name the user and hold neither password.
const std::string servicePath = "/etc/pam.d/pam4dravnel";

TEST(PamLogin, DaemonLogsInThroughTheGate) {
    if (!runningAsRoot())
        GTEST_SKIP() << "creating a user needs root";
    for (const char* tool : {"useradd", "chpasswd", "userdel"})
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is missing";
    // Taken before the existence check, because the gate's own PAM test creates and rewrites the
    // same service file.
    const PamServiceLock serviceLock;
    std::unique_ptr<ScopedPath> ownService;
    if (!fileExists(servicePath)) {
        writeFile(servicePath, "auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
        // Stays null when the service was already there, so only a file written here is handed
        // over for removal.
        ownService = std::make_unique<ScopedPath>(servicePath);
    }
    const std::string password = "Pam-Login-4711";
    ScopedUser user("dvllogin" + std::to_string(getpid()), password);

    DaemonHarness daemon;
    daemon.writeConfig("logLevel = 9\nanonymousUse = off\nPAM = on\nrootGatePath = " + gatePath() +
                       "\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();

    TcpClient client(daemon.port);
    client.sendLine("DVLP");
    ASSERT_EQ(client.readReply().back(), "OK connected");
    // The order matters: the first noop shows that a failed login leaves the session without
    // rights, the second that the later login grants them.
    const struct {
        std::string line;
        const char* reply;
    } steps[] = {
        {"setProtocol 4", "OK "},
        {"login " + user.name() + " Pam-Login-4712", "ERR Could not authenticate with PAM"},
        {"noop", "ERR Anonymous use is not permitted."},
        {"login " + user.name() + " " + password, "OK LOGIN completed"},
        {"noop", "OK "},
    };
    for (const auto& step : steps) {
        client.sendLine(step.line);
        EXPECT_EQ(client.readReply(15000), Lines{step.reply}) << step.line;
    }
    EXPECT_EQ(daemon.stop(), 0);
    const std::string log = daemon.output();
    EXPECT_NE(log.find("L3 DvlrootGate: authenticated"), std::string::npos) << log;
    EXPECT_NE(log.find("<" + user.name() + ">"), std::string::npos) << log;
    // Both passwords begin this way, so one search covers the right one and the wrong one.
    EXPECT_EQ(log.find("Pam-Login-"), std::string::npos) << log;
}

}  // namespace
