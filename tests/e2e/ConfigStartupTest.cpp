// Start-up with the configuration files, as an administrator meets it.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "support/DaemonHarness.h"

using namespace testsupport;

// Starts the daemon with missing, broken or unusual configuration and judges it by its output, its
// exit status, the files it creates and the replies a client gets. Each test owns a DaemonHarness
// and must finish preparing files, hidden accounts and environment before start(). "uid = " in the
// output marks a start that got through, while an expected refusal is awaited by polling running()
// for about five seconds at most.
TEST(ConfigStartup, MissingMainFileIsCreatedWithPasswordAndPidFile) {
    DaemonHarness daemon;
    // The created file names the default port, which an installed daemon on
    // this machine may hold: a network of its own keeps it free.
    daemon.privateNamespaces = DaemonHarness::namespacesAvailable();
    // Just the root file is written, so the main file is missing and the daemon has to create it.
    daemon.writeRootConfig();
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();

    std::string config = readFile(daemon.configDir + "/config");
    // rfind with position 0 matches at the start of the text only, so this checks that the file
    // begins with these two lines.
    EXPECT_EQ(config.rfind("# Configuration of Dravnel\n# See config.html for details\n", 0), 0u)
        << config;
    for (const char* section : {"# 1. Features", "# 2. Server", "# 3. Directories", "# 4. Cache",
                                "# 5. CD-ROM(s) and CD-writer(s)", "# 6. Programs", "# 7. Options"})
        EXPECT_NE(config.find(std::string("\n") + section + "\n"), std::string::npos) << section;

    std::string passwordFile = daemon.configDir + "/password";
    struct stat st;
    ASSERT_EQ(stat(passwordFile.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: the password may be read and
    // written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::regex_match(readFile(passwordFile), std::regex("[A-Z]{8}\n?")));

    // The file is read while the daemon still runs and must name the process the harness started.
    EXPECT_EQ(readFile(daemon.pidFile), std::to_string(daemon.pid) + "\n");
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ConfigStartup, UnknownUserStopsStartUpWithAClearMessage) {
    DaemonHarness daemon;
    daemon.writeConfig();
    // Written after writeConfig, so that these names are the ones the daemon finds. The group
    // exists, which leaves the user as the cause of the refusal.
    writeFile(daemon.configDir + "/config-root", "user = no-such-user-dravnel\ngroup = root\n");
    daemon.start();
    // 100 rounds of 50 ms allow about five seconds; the loop ends as soon as the daemon has
    // exited.
    for (int i = 0; i < 100 && daemon.running(); ++i)
        usleep(50000);
    EXPECT_FALSE(daemon.running());
    EXPECT_NE(daemon.exitStatus, 0);
    EXPECT_NE(daemon.output().find("Unknown user: no-such-user-dravnel"), std::string::npos)
        << daemon.output();
}

TEST(ConfigStartup, DefaultAccountMissingIsRefusedInsteadOfRunningAsRoot) {
    DaemonHarness daemon;
    if (DaemonHarness::namespacesAvailable()) {
        daemon.privateNamespaces = true;
        // The test needs a system without this user and group. They are hidden in a private mount
        // table where possible; otherwise a machine that has either of them skips the test.
        daemon.hideSystemAccount("dravnel");
    } else if (getpwnam("dravnel") || getgrnam("dravnel")) {
        GTEST_SKIP() << "a dravnel account exists here, and no private mount table hides it";
    }
    daemon.writeConfig();
    // With the root file gone, nothing names a user or group and the defaults apply.
    unlink((daemon.configDir + "/config-root").c_str());
    daemon.start();
    for (int i = 0; i < 100 && daemon.running(); ++i)
        usleep(50000);
    EXPECT_FALSE(daemon.running());
    EXPECT_NE(daemon.exitStatus, 0);
    // The text stops after "Unknown " because either the user or the group may be the name
    // reported.
    EXPECT_NE(daemon.output().find("Unknown "), std::string::npos) << daemon.output();
}

TEST(ConfigStartup, FailedEnvironmentCheckRefusesClientsWithTheErrorPage) {
    DaemonHarness daemon;
    // The / joins the path before the + operators build the line, so the setting names a directory
    // below the harness root that is never created.
    daemon.writeConfig("spoolDir = " + daemon.root / "no-spool" + "\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();

    TcpClient client(daemon.port);
    ASSERT_TRUE(client.connected());
    client.sendLine("DVLP");
    std::vector<std::string> reply = client.readReply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.front(), "INFO Dravnel Elite 2.6.92n");
    char host[256] = {};
    // The last byte of the zeroed buffer is kept out of reach, so the name stays terminated even
    // if gethostname truncates it.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(reply.back(), std::string("ERR Server Configuration Error - see http://") + host +
                                ":" + std::to_string(daemon.port) + "/ for details");
    EXPECT_TRUE(client.waitClosed());
    EXPECT_NE(daemon.output().find("no-spool does not exist"), std::string::npos)
        << daemon.output();
    // A failed environment check turns clients away but does not end the daemon, which still stops
    // normally with status 0.
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ConfigStartup, SimulatedDrivesAreDiscoveredAndGreetingSucceeds) {
    DaemonHarness daemon;
    // The drives share their last two strings and differ in name and address, 0,0,0 against 0,1,0.
    daemon.addSimulatedDrive("first", "0,0,0", "DRAVNEL", "DVD+-RW SIM-16");
    daemon.addSimulatedDrive("second", "0,1,0", "DRAVNEL", "DVD+-RW SIM-16");
    daemon.writeConfig("logLevel = 5\n");
    daemon.start();
    TcpClient client(daemon.port);
    client.sendLine("DVLP");
    std::vector<std::string> reply = client.readReply();
    ASSERT_FALSE(reply.empty()) << daemon.output();
    EXPECT_EQ(reply.back(), "OK connected") << daemon.output();
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ConfigStartup, ConfigOptionAloneNamesTheFileItCouldNotCreateInTheConfigDirectory) {
    // Without CONFIGDIR the directory stays /etc/Dravnel, which must not be
    // written here: the daemon sees it empty and read-only, and no dravnel
    // group, whatever is installed on this machine.
    DaemonHarness daemon;
    const bool privateMounts = DaemonHarness::namespacesAvailable();
    if (privateMounts) {
        daemon.privateNamespaces = true;
        daemon.hideSystemAccount("dravnel");
        if (fileExists("/etc/Dravnel"))
            daemon.emptiedDirs.push_back("/etc/Dravnel");
    } else if (fileExists("/etc/Dravnel")) {
        GTEST_SKIP() << "/etc/Dravnel exists on this machine, and no private mount table hides it";
    }
    daemon.writeConfig();
    daemon.env["CONFIGDIR"] = "";
    const std::string mainFile = daemon.configDir + "/config";
    daemon.start({"--config=" + mainFile});
    // Whether the daemon comes up depends on the dravnel group of the machine, so the wait ends on
    // exit, on a completed start or after about five seconds.
    for (int i = 0;
         i < 100 && daemon.running() && daemon.output().find("uid = ") == std::string::npos; ++i)
        usleep(50000);
    // The daemon is ended before its output is read, so the text searched below is final. The
    // status is not checked here because both outcomes are possible.
    daemon.stop();
    const std::string out = daemon.output();

    const size_t cause =
        out.find("Dravnel: configuration error: Cannot create /etc/Dravnel/greeting\n");
    ASSERT_NE(cause, std::string::npos) << out;
    EXPECT_NE(
        out.find("Dravnel: the configuration directory is /etc/Dravnel, not the directory of " +
                 mainFile + "; set CONFIGDIR to choose it\n"),
        std::string::npos)
        << out;
    // Without a dravnel group the group the root file names stays unknown: that
    // is told after the cause, which it names.
    if (privateMounts || !getgrnam("dravnel")) {
        // The root file's name is the main file's with "-root" added, and the message repeats the
        // earlier cause, so an administrator sees why that file was not read.
        const size_t fatal = out.find("Dravnel: Unknown group: dravnel (the root file " + mainFile +
                                      "-root was never read, the reading stopped before it: "
                                      "Cannot create /etc/Dravnel/greeting)");
        ASSERT_NE(fatal, std::string::npos) << out;
        // Both are positions in the same output, so the smaller one was printed first.
        EXPECT_LT(cause, fatal);
        EXPECT_NE(daemon.exitStatus, 0);
    }
}
