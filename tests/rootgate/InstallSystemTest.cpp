// scripts/install-system run into a private root: the tree, the rights the
// daemon's checks expect, the tool copies, the set-user-id helpers and the
// PAM service.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>

#include "GateTestSupport.h"
#include "support/TestSupport.h"

using namespace gatetest;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;

namespace {

// Taken from the source tree, so the test runs the script being worked on and not an installed
// copy.
const std::string script = std::string(DRAVNEL_SOURCE_DIR) + "/scripts/install-system";

// Gives each test a private root and a separate tool directory, both temporary. SetUp fills them
// with the pieces the script needs, and install() can then be run as often as a test likes on the
// same tree.
class InstallSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests can rely on root
        // rights and on both ids being set.
        if (!runningAsRoot())
            GTEST_SKIP() << "the script sets owners and needs root";
        const passwd* nobody = getpwnam("nobody");
        const group* nogroup = getgrnam("nogroup");
        if (!nobody || !nogroup)
            GTEST_SKIP() << "no nobody:nogroup account";
        userId = nobody->pw_uid;
        groupId = nogroup->gr_gid;
        providePieces();
    }

    // The tools and the installed gate the script works on.
    void providePieces() {
        for (const char* tool : {"cdrecord", "genisoimage", "readom"})
            testsupport::writeFile(tools / tool, std::string("#!/bin/sh\necho ") + tool + "\n",
                                   0755);
        std::filesystem::create_directories(root / "usr/local/bin");
        // Overwriting is needed because a test may call this again on a filled root; without the
        // option copy_file fails when the target exists.
        std::filesystem::copy_file(gatePath(), root / "usr/local/bin/DvlrootGate",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(testsupport::binPath("setScheduler"),
                                   root / "usr/local/bin/setScheduler",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(testsupport::binPath("Dvlverify"),
                                   root / "usr/local/bin/Dvlverify",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Points the script at the private root and tool directory through its environment, with
    // nobody:nogroup in the daemon's place. Naming bash explicitly means the script file needs no
    // execute permission.
    testsupport::RunResult install() {
        return runProgram({"/bin/bash", script}, "",
                          {{"DRAVNEL_ROOT", root.path()},
                           {"DRAVNEL_USER", "nobody"},
                           {"DRAVNEL_GROUP", "nogroup"},
                           {"DRAVNEL_TOOL_PATH", tools.path()}});
    }

    TempDir root;
    TempDir tools;
    uid_t userId = 0;
    gid_t groupId = 0;
};

TEST_F(InstallSystemTest, CreatesTheTreeWithTheRightsTheDaemonChecks) {
    // A log left by a daemon started by hand as root, and the shipped pages.
    std::filesystem::create_directories(root / "var/log/Dravnel");
    // The test runs as root, so this log starts out owned by root. The table below expects the
    // daemon's user, which shows that the script also takes over files that already exist.
    testsupport::writeFile(root / "var/log/Dravnel/log", "old\n", 0640);
    std::filesystem::create_directories(root / "usr/local/share/Dravnel/http");
    testsupport::writeFile(root / "usr/local/share/Dravnel/http/index.html", "shipped\n");
    auto result = install();
    ASSERT_EQ(result.status, 0) << result.out << result.err;

    // Paths are relative to the private root. A row such as false, true, 04750 means owner root,
    // group nogroup and set-user-id, with no access for others.
    struct Expected {
        const char* path;
        bool daemonOwned;  // owned by the daemon's user, else by root
        bool daemonGroup;  // group of the daemon, else root's
        mode_t mode;
    } expected[] = {
        {"etc/Dravnel", false, true, 0750},
        {"etc/Dravnel/accounts", true, true, 0600},
        {"var/log/Dravnel", true, true, 0750},
        {"var/spool/Dravnel", true, true, 0700},
        {"var/Dravnel", false, false, 0755},
        {"var/Dravnel/projects", true, true, 0750},
        {"var/Dravnel/export", true, true, 0750},
        {"var/Dravnel/http", false, false, 0755},
        {"var/Dravnel/bin", false, true, 0750},
        // Owner root, set-user-id, executable by the daemon's group only.
        {"var/Dravnel/bin/cdrecord", false, true, 04750},
        {"var/Dravnel/bin/mkisofs", false, true, 04750},
        {"var/Dravnel/bin/readcd", false, true, 04750},
        {"usr/local/bin/DvlrootGate", false, true, 04750},
        {"usr/local/bin/setScheduler", false, true, 04750},
        {"usr/local/bin/Dvlverify", false, true, 04750},
        {"var/log/Dravnel/log", true, true, 0640},
        {"var/Dravnel/http/index.html", false, false, 0644},
        // The certificate for TLS sessions, readable by the daemon only.
        {"etc/Dravnel/Dravnel.pem", false, true, 0640},
        {"etc/pam.d/pam4dravnel", false, false, 0644},
    };
    for (const Expected& e : expected) {
        FileRights rights = rightsOf(root / e.path);
        // Stops here if the path is missing, since the default values of FileRights would pass for
        // root ownership. Links are not followed, so a link in place of a copy would show its own
        // mode and fail.
        ASSERT_TRUE(rights.exists) << e.path;
        EXPECT_EQ(rights.uid, e.daemonOwned ? userId : 0) << e.path;
        EXPECT_EQ(rights.gid, e.daemonGroup ? groupId : 0) << e.path;
        // The mask drops the file type but keeps the set-user-id bit: a regular file with mode
        // 0104750 compares as 04750.
        EXPECT_EQ(rights.mode & 07777, e.mode) << e.path;
    }
    // Copies, not links, found under their Debian names too; cdrdao is optional.
    EXPECT_EQ(readFile(root / "var/Dravnel/bin/mkisofs"), readFile(tools / "genisoimage"));
    EXPECT_EQ(readFile(root / "var/Dravnel/bin/readcd"), readFile(tools / "readom"));
    // The run above succeeded without this tool, so its absence must neither fail the script nor
    // leave a file behind.
    EXPECT_FALSE(testsupport::fileExists(root / "var/Dravnel/bin/cdrdao"));
    const std::string service = readFile(root / "etc/pam.d/pam4dravnel");
    EXPECT_NE(service.find("auth     include  common-auth"), std::string::npos) << service;
    EXPECT_NE(service.find("account  include  common-account"), std::string::npos) << service;

    // Certificate and key share one file. The text is kept to compare after the second run, where
    // a newly made certificate would differ.
    const std::string pem = readFile(root / "etc/Dravnel/Dravnel.pem");
    EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(pem.find("PRIVATE KEY"), std::string::npos);

    // A second run keeps what the administrator changed and restores the rights.
    testsupport::writeFile(root / "var/Dravnel/http/index.html", "edited page\n");
    testsupport::writeFile(root / "etc/pam.d/pam4dravnel", "# edited\n");
    testsupport::writeFile(root / "etc/Dravnel/accounts", "joe:xyz:\n", 0600);
    // Loosens the spool directory on purpose. Edited contents must survive the second run, but
    // rights must not: this mode has to return to 0700.
    ASSERT_EQ(chmod((root / "var/spool/Dravnel").c_str(), 0777), 0);
    result = install();
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(readFile(root / "etc/pam.d/pam4dravnel"), "# edited\n");
    EXPECT_EQ(readFile(root / "var/Dravnel/http/index.html"), "edited page\n");
    EXPECT_EQ(readFile(root / "etc/Dravnel/Dravnel.pem"), pem);
    EXPECT_EQ(readFile(root / "etc/Dravnel/accounts"), "joe:xyz:\n");
    EXPECT_EQ(rightsOf(root / "var/spool/Dravnel").mode & 07777, 0700u);
}

TEST_F(InstallSystemTest, ReportsAMissingRequiredPieceAndStillSetsUpTheRest) {
    struct Case {
        // The complaint carries the name the script installs, not always that of the removed file:
        // without genisoimage it reports mkisofs.
        const char* removed;  // below the tool directory or the private root
        bool inRoot;
        const char* complaint;
    } cases[] = {
        {"cdrecord", false, "cdrecord not found"},
        {"genisoimage", false, "mkisofs not found"},
        {"usr/local/bin/DvlrootGate", true, "DvlrootGate not found"},
        {"usr/local/bin/setScheduler", true, "setScheduler not found"},
        {"usr/local/bin/Dvlverify", true, "Dvlverify not found"},
    };
    for (const Case& c : cases) {
        // Puts back what the previous case removed, so each run lacks exactly one piece. The root
        // itself is not emptied, so a mkisofs copy from an earlier run may still be there when
        // genisoimage is missing, and the complaint is expected all the same.
        providePieces();
        std::filesystem::remove((c.inRoot ? root : tools) / c.removed);
        auto result = install();
        // A missing piece must show in the exit status as well as in the message, while the checks
        // below want the spool directory and the PAM service in place regardless.
        EXPECT_EQ(result.status, 1) << c.removed;
        EXPECT_NE(result.err.find(c.complaint), std::string::npos) << c.removed << result.err;
        EXPECT_TRUE(testsupport::fileExists(root / "var/spool/Dravnel")) << c.removed;
        EXPECT_TRUE(testsupport::fileExists(root / "etc/pam.d/pam4dravnel")) << c.removed;
    }
}

}  // namespace
