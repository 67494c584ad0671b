// Start-up with the configuration files, as an administrator meets it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <regex>

#include "support/DaemonHarness.h"

using namespace testsupport;

TEST(ConfigStartup, MissingMainFileIsCreatedWithPasswordAndPidFile) {
    DaemonHarness daemon;
    daemon.writeRootConfig();
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();

    std::string config = readFile(daemon.configDir + "/config");
    EXPECT_EQ(config.rfind("# Configuration of Dravnel\n# See config.html for details\n", 0), 0u)
        << config;
    for (const char* section :
         {"# 1. Features", "# 2. Server", "# 3. Directories", "# 4. Cache",
          "# 5. CD-ROM(s) and CD-writer(s)", "# 6. Programs", "# 7. Options"})
        EXPECT_NE(config.find(std::string("\n") + section + "\n"), std::string::npos) << section;

    std::string passwordFile = daemon.configDir + "/password";
    struct stat st;
    ASSERT_EQ(stat(passwordFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::regex_match(readFile(passwordFile), std::regex("[A-Z]{8}\n?")));

    EXPECT_EQ(readFile(daemon.pidFile), std::to_string(daemon.pid) + "\n");
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(ConfigStartup, UnknownUserStopsStartUpWithAClearMessage) {
    DaemonHarness daemon;
    daemon.writeConfig();
    writeFile(daemon.configDir + "/config-root", "user = no-such-user-dravnel\ngroup = root\n");
    daemon.start();
    for (int i = 0; i < 100 && daemon.running(); ++i) usleep(50000);
    EXPECT_FALSE(daemon.running());
    EXPECT_NE(daemon.exitStatus, 0);
    EXPECT_NE(daemon.output().find("Unknown user: no-such-user-dravnel"), std::string::npos)
        << daemon.output();
}

TEST(ConfigStartup, DefaultAccountMissingIsRefusedInsteadOfRunningAsRoot) {
    if (getpwnam("dravnel") || getgrnam("dravnel")) GTEST_SKIP() << "a dravnel account exists here";
    DaemonHarness daemon;
    daemon.writeConfig();
    unlink((daemon.configDir + "/config-root").c_str());
    daemon.start();
    for (int i = 0; i < 100 && daemon.running(); ++i) usleep(50000);
    EXPECT_FALSE(daemon.running());
    EXPECT_NE(daemon.exitStatus, 0);
    EXPECT_NE(daemon.output().find("Unknown "), std::string::npos) << daemon.output();
}
