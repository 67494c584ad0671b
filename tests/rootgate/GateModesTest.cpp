// DvlrootGate's other modes on this machine: the IDE survey, the SCSI rescan,
// the input checks of -pam, and the cancel file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "GateTestSupport.h"
#include "support/TestSupport.h"

using namespace gatetest;
using testsupport::runProgram;

namespace {

constexpr int statusUsage = 2;
constexpr int statusCancelled = 7;

bool directoryHasEntries(const char* path) {
    DIR* dir = opendir(path);
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            found = true;
    closedir(dir);
    return found;
}

TEST(GateModes, ListIDEDevicesPrintsNothingWithoutProcIde) {
    if (testsupport::fileExists("/proc/ide"))
        GTEST_SKIP() << "this kernel has /proc/ide";
    auto result = runProgram({gatePath(), "-listIDEDevices"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(GateModes, ScsiRescanWithoutHostsSucceeds) {
    // Never rescan a real bus from a test.
    if (directoryHasEntries("/sys/class/scsi_host"))
        GTEST_SKIP() << "this machine has SCSI hosts";
    auto result = runProgram({gatePath(), "-scsi"});
    EXPECT_EQ(result.status, 0) << result.err;
}

TEST(GateModes, PamRefusesIncompleteOrMalformedInputWithoutAskingPam) {
    struct Case {
        const char* what;
        std::string input;
    } cases[] = {
        {"no input", ""},
        {"a user name without its password line", "joe\n"},
        {"a password line without its line end", "joe\nsecret"},
        {"an empty user name", "\nsecret\n"},
        {"a control character in the user name", "jo\x01e\nsecret\n"},
        {"an overlong user name", std::string(300, 'a') + "\nsecret\n"},
    };
    for (const Case& c : cases) {
        auto result = runProgram({gatePath(), "-pam"}, c.input);
        EXPECT_EQ(result.status, statusUsage) << c.what << ": " << result.err;
        EXPECT_EQ(result.out.find("authenticated"), std::string::npos) << c.what;
        EXPECT_EQ(result.err.find("secret"), std::string::npos) << c.what << ": password shown";
    }
}

// Starts a gate that waits for its input, keeps making its cancel file with
// `makeFile` until the gate ends or `patience` is over, and returns the
// gate's exit status (-1 when it was still running and had to be killed).
int gateStatusWithCancelFile(const std::function<void(const std::string&)>& makeFile,
                             std::chrono::milliseconds patience) {
    int input[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return -2;
    const pid_t pid =
        testsupport::spawnProgram({{gatePath(), "-pam"}, "DvlrootGate", input[0], -1, -1, {}, {}});
    close(input[0]);
    const std::string cancelFile = "/tmp/Dvlcancel-" + std::to_string(pid);
    // The gate clears a stale file when it starts, so keep the file there
    // until the gate has seen it.
    int status = 0;
    pid_t ended = 0;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        struct stat st;
        if (lstat(cancelFile.c_str(), &st) != 0)
            makeFile(cancelFile);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(input[1]);
    if (unlink(cancelFile.c_str()) != 0)
        rmdir(cancelFile.c_str());
    if (ended == 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(GateModes, CancelFileStopsAWaitingGate) {
    auto regularFile = [](const std::string& path) { testsupport::writeFile(path, ""); };
    EXPECT_EQ(gateStatusWithCancelFile(regularFile, std::chrono::seconds(10)), statusCancelled);
}

// Anyone can create files in /tmp: a cancel file that is no regular file, or
// that belongs to another user, leaves the gate running.
TEST(GateModes, CancelFileOfAnotherUserOrKindIsIgnored) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> makeFile;
    };
    const std::string target = "/tmp/Dvlcancel-target-" + std::to_string(getpid());
    testsupport::writeFile(target, "");
    const Case cases[] = {
        {"a directory", [](const std::string& path) { mkdir(path.c_str(), 0700); }},
        {"a symbolic link to a file of root",
         [&](const std::string& path) { (void)!symlink(target.c_str(), path.c_str()); }},
        {"a file of another user",
         [](const std::string& path) {
             testsupport::writeFile(path, "");
             // Owned by neither root nor the user running the gate.
             (void)!chown(path.c_str(), getuid() == 0 ? 65534 : 0, 65534);
         }},
    };
    for (const Case& c : cases) {
        if (std::string(c.what) == "a file of another user" && getuid() != 0) {
            // Only root can give a file away; the check is the same as for links.
            continue;
        }
        EXPECT_EQ(gateStatusWithCancelFile(c.makeFile, std::chrono::milliseconds(1000)), -1)
            << c.what;
    }
    unlink(target.c_str());
}

}  // namespace
