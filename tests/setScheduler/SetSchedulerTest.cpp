// setScheduler as the daemon uses it: root on its own child, the daemon's
// user (here nobody, through a set-user-id root copy) on the image builder
// it started, every process it must refuse, and bad command lines.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using testsupport::runProgram;
using testsupport::RunResult;

namespace {

const uid_t kNobody = 65534;

std::string tool() {
    return testsupport::binPath("setScheduler");
}

// Waits until `lifeline` reaches its end (every writer gone) or a signal
// ends it. It keeps no other descriptor, so no reader of the test waits on it.
[[noreturn]] void waitForever(int lifeline) {
    dup2(lifeline, 0);
    close_range(3, ~0U, 0);
    char byte;
    while (read(0, &byte, 1) != 0 && errno == EINTR) {
    }
    _exit(0);
}

// A child that only waits, killed and reaped at the end.
class Sleeper {
public:
    Sleeper() : pid(fork()) {
        if (pid == 0) {
            for (;;)
                pause();
        }
    }
    ~Sleeper() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    const pid_t pid;
};

// "RR 97", "OTHER 0", ...: the policy and priority the kernel reports.
std::string schedulerOf(pid_t pid) {
    int policy = sched_getscheduler(pid);
    sched_param parameter{};
    if (policy < 0 || sched_getparam(pid, &parameter) != 0)
        return std::string("unreadable: ") + strerror(errno);
    const char* name = policy == SCHED_RR      ? "RR"
                       : policy == SCHED_FIFO  ? "FIFO"
                       : policy == SCHED_OTHER ? "OTHER"
                                               : "another";
    return std::string(name) + " " + std::to_string(parameter.sched_priority);
}

// Why real-time policies cannot be tried here; empty when they can.
std::string realTimeUnavailable() {
    if (geteuid() != 0)
        return "real-time policies need root";
    Sleeper probe;
    sched_param parameter{};
    parameter.sched_priority = 1;
    if (sched_setscheduler(probe.pid, SCHED_RR, &parameter) != 0)
        return std::string("this machine refuses real-time policies: ") + strerror(errno);
    return "";
}

TEST(SetScheduler, BadCommandLinesGetTheUsageAndStatusTwo) {
    Sleeper target;
    const std::string pid = std::to_string(target.pid);
    const std::vector<std::vector<std::string>> cases = {
        {},
        {pid, "RR"},
        {pid, "RR", "97", "extra"},
        {"", "RR", "97"},
        {"0", "RR", "97"},
        {"-1", "RR", "97"},
        {"+" + pid, "RR", "97"},
        {" " + pid, "RR", "97"},
        {pid + "x", "RR", "97"},
        {"99999999999", "RR", "97"},
        {pid, "rr", "97"},
        {pid, "BATCH", "0"},
        {pid, "RR", "x"},
        {pid, "RR", "-1"},
        {pid, "RR", "0"},
        {pid, "RR", "100"},
        {pid, "FIFO", "100"},
        {pid, "OTHER", "1"},
    };
    for (const auto& arguments : cases) {
        std::vector<std::string> line{tool()};
        line.insert(line.end(), arguments.begin(), arguments.end());
        RunResult result = runProgram(line);
        std::string shown;
        for (const std::string& a : arguments)
            shown += "'" + a + "' ";
        EXPECT_EQ(result.status, 2) << shown << result.err;
        EXPECT_NE(result.err.find("Usage: setScheduler PID RR|FIFO|OTHER PRIORITY"),
                  std::string::npos)
            << shown << result.err;
    }
    EXPECT_EQ(schedulerOf(target.pid), "OTHER 0");
}

TEST(SetScheduler, AProcessThatDoesNotExistFails) {
    // A pid above the kernel's largest is never in use.
    RunResult result = runProgram({tool(), "2147483647", "RR", "97"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("setScheduler: no process 2147483647"), std::string::npos)
        << result.err;
}

TEST(SetScheduler, RootSetsThePolicyOfItsChild) {
    const std::string unavailable = realTimeUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    Sleeper child;
    const std::string pid = std::to_string(child.pid);
    const struct {
        const char* policy;
        const char* priority;
        const char* readBack;
    } steps[] = {{"RR", "97", "RR 97"}, {"FIFO", "1", "FIFO 1"}, {"OTHER", "0", "OTHER 0"}};
    for (const auto& step : steps) {
        RunResult result = runProgram({tool(), pid, step.policy, step.priority});
        EXPECT_EQ(result.status, 0) << step.policy << " " << result.err;
        EXPECT_EQ(schedulerOf(child.pid), step.readBack);
    }
}

// A set-user-id root copy in a directory everyone may enter, as the
// installation leaves it for the daemon's group.
class SetUidCopy {
public:
    SetUidCopy() {
        struct statvfs fs;
        if (statvfs(dir.path().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID)) {
            reason = dir.path() + " ignores set-user-id bits";
            return;
        }
        path = dir / "setScheduler";
        std::filesystem::copy_file(tool(), path);
        if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 04755) != 0 ||
            chmod(dir.path().c_str(), 0755) != 0)
            reason = "cannot make the set-user-id copy";
    }
    testsupport::TempDir dir;
    std::string path;
    std::string reason;
};

// What the daemon's user sees, run in a child that becomes nobody: one line
// per target, its name, the tool's exit status and the policy afterwards.
// The targets: its own child (the image builder), a child of its own that
// still runs as root, a grandchild of nobody's, and the calling process.
std::string targetsSeenByNobody(const std::string& copy) {
    // The waiters below end when this process does: it alone holds the
    // writing end of their lifeline (root's child could not be killed by it).
    int lifeline[2];
    if (pipe2(lifeline, O_CLOEXEC) != 0)
        return "pipe failed";
    pid_t rootChild = fork();
    if (rootChild == 0)
        waitForever(lifeline[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
        return "cannot become nobody";
    pid_t ownChild = fork();
    if (ownChild == 0)
        waitForever(lifeline[0]);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return "pipe failed";
    pid_t middle = fork();
    if (middle == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0)
            waitForever(lifeline[0]);
        if (write(report[1], &grandchild, sizeof grandchild) != sizeof grandchild)
            _exit(1);
        waitForever(lifeline[0]);
    }
    close(lifeline[0]);
    close(report[1]);
    pid_t grandchild = -1;
    if (read(report[0], &grandchild, sizeof grandchild) != sizeof grandchild)
        return "no grandchild";

    const std::pair<const char*, pid_t> targets[] = {
        {"own child", ownChild},
        {"root's child", rootChild},
        {"grandchild", grandchild},
        {"caller", getpid()},
    };
    std::ostringstream seen;
    for (const auto& [name, pid] : targets) {
        RunResult result = runProgram({copy, std::to_string(pid), "RR", "97"});
        seen << name << ": " << result.status << " " << schedulerOf(pid) << "\n";
        if (result.status == 3 && result.err.find("refused process") == std::string::npos)
            seen << name << " refused without saying so: " << result.err;
    }
    close(lifeline[1]);
    for (pid_t pid : {rootChild, ownChild, middle})
        waitpid(pid, nullptr, 0);
    return seen.str();
}

TEST(SetScheduler, TheDaemonsUserActsOnlyOnItsOwnChild) {
    const std::string unavailable = realTimeUnavailable();
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    SetUidCopy copy;
    if (!copy.reason.empty())
        GTEST_SKIP() << copy.reason;

    int result[2];
    ASSERT_EQ(pipe2(result, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(result[0]);
        std::string text = targetsSeenByNobody(copy.path);
        if (write(result[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(1);
        _exit(0);
    }
    close(result[1]);
    std::string seen;
    char buffer[4096];
    ssize_t n;
    while ((n = read(result[0], buffer, sizeof buffer)) > 0)
        seen.append(buffer, static_cast<size_t>(n));
    close(result[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(seen,
              "own child: 0 RR 97\n"
              "root's child: 3 OTHER 0\n"
              "grandchild: 3 OTHER 0\n"
              "caller: 3 OTHER 0\n");
}

}  // namespace
