// The daemon as an administrator installs it: `cmake --install` into a
// private root, scripts/install-system on that root, and the installed daemon
// started with simulation off against the machine's real recording tools.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;

namespace {

const char* const kPrefix = "/usr/local";

// The Debian programs the reload checks with its defaults (cdrecord, mkisofs
// and readcd are the Debian packages' wodim, genisoimage and readom).
const char* const kRealTools[] = {"wodim",     "genisoimage",   "readom", "cdrdao",
                                  "growisofs", "dvd+rw-format", "sox",    "dvd+rw-mediainfo"};

std::string buildDir() {
    std::string bin = DRAVNEL_BIN_DIR;
    return bin.substr(0, bin.rfind('/'));
}

// Why the installation cannot be tried here; empty when it can.
std::string unavailable(const std::string& root) {
    if (geteuid() != 0)
        return "installing sets owners and set-user-id bits and needs root";
    if (!getpwnam("nobody") || !getgrnam("nogroup"))
        return "no nobody:nogroup account to run the daemon as";
    if (findProgram("cmake").empty())
        return "cmake is missing";
    for (const char* tool : kRealTools)
        if (findProgram(tool).empty())
            return std::string(tool) + " is missing (scripts/install-deps installs it)";
    struct statvfs fs;
    if (statvfs(root.c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID))
        return root + " ignores set-user-id bits";
    return "";
}

// Every line of `text` that contains `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

TEST(InstalledDaemon, ReloadWithTheRealToolsStopsOnlyAtTheMissingDrive) {
    DaemonHarness daemon;
    const std::string root = daemon.root.path();
    const std::string reason = unavailable(root);
    if (!reason.empty())
        GTEST_SKIP() << reason;
    // The daemon's user walks the tree down from here.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);

    RunResult installed =
        runProgram({findProgram("cmake"), "--install", buildDir(), "--prefix", kPrefix}, "",
                   {{"DESTDIR", root}});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    RunResult system =
        runProgram({"/bin/bash", std::string(DRAVNEL_SOURCE_DIR) + "/scripts/install-system"}, "",
                   {{"DRAVNEL_ROOT", root},
                    {"DRAVNEL_USER", "nobody"},
                    {"DRAVNEL_GROUP", "nogroup"},
                    {"DRAVNEL_PREFIX", kPrefix},
                    {"DRAVNEL_TOOL_PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(system.status, 0) << system.out << system.err;

    // What the administrator writes: the port, the account in the root file,
    // and the two settings Debian needs. Its wodim calls itself a DVD build
    // of cdrecord ("2.01.01a03-dvd"), and no package provides Dvlverify.
    const std::string etc = root + "/etc/Dravnel";
    writeFile(etc + "/config",
              "portNo = " + std::to_string(daemon.port) +
                  "\ntryPatchedCdrecord = on\nverify = 0\nlogLevel = 2\n",
              0600);
    ASSERT_EQ(chown((etc + "/config").c_str(), 65534, 65534), 0);
    writeFile(etc + "/config-root", "user = nobody\ngroup = nogroup\n", 0644);

    const std::string bin = root + kPrefix + "/bin";
    daemon.program = root + kPrefix + "/sbin/Dravnel";
    daemon.logToStdout = false;
    daemon.env = {{"CONFIGDIR", etc},
                  {"DravnelConfig", ""},
                  {"LOGDIR", root + "/var/log/Dravnel"},
                  {"SPOOLDIR", root + "/var/spool/Dravnel"},
                  {"PROJECTSDIR", root + "/var/Dravnel/projects"},
                  {"EXPORTDIR", root + "/var/Dravnel/export"},
                  {"HTTPDIR", root + "/var/Dravnel/http"},
                  {"TOOLSDIR", root + "/var/Dravnel/bin"},
                  {"BINDIR", bin},
                  {"pidFile", root + "/Dravnel.pid"}};
    daemon.start();

    // The greeting comes once start-up, the first reload included, is over.
    TcpClient client(daemon.port);
    ASSERT_TRUE(client.connected()) << daemon.output();
    client.sendLine("DVLP");
    std::vector<std::string> reply = client.readReply();
    ASSERT_FALSE(reply.empty()) << daemon.output();
    EXPECT_EQ(daemon.stop(), 0);

    const std::string log = readFile(root + "/var/log/Dravnel/log");
    // The installed helpers are the ones checked, and every tool check before
    // the discovery of the writers passed.
    EXPECT_EQ(linesWith(log, "setScheduler = " + bin + "/setScheduler").size(), 1u) << log;
    EXPECT_EQ(linesWith(log, "writers = ").size(), 1u) << log;
    // The one recorded error, if any, is that no drive was found.
    for (const std::string& line : linesWith(log, "reload(): ")) {
        const bool noDrive =
            line.find("Error running \"cdrecord -scanbus\"") != std::string::npos ||
            line.find("Cannot autodetect a writer.") != std::string::npos;
        EXPECT_TRUE(noDrive) << line;
    }
}

}  // namespace
