// DvlrootGate's other modes on this machine: the IDE survey, the SCSI rescan,
// the input checks of -pam, and the cancel file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The gate waits for its input; the cancel file for its pid makes it stop.
TEST(GateModes, CancelFileStopsAWaitingGate) {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(input[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(input[1]);
        execl(gatePath().c_str(), "DvlrootGate", "-pam", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    const std::string cancelFile = "/tmp/Dvlcancel-" + std::to_string(pid);
    // The gate clears a stale file when it starts, so keep the file there
    // until the gate has seen it.
    int status = 0;
    pid_t ended = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        if (!testsupport::fileExists(cancelFile))
            testsupport::writeFile(cancelFile, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(input[1]);
    unlink(cancelFile.c_str());
    ASSERT_EQ(ended, pid) << "the gate did not stop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), statusCancelled);
}

}  // namespace
