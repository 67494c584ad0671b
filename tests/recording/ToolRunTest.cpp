// The shared tool run: lines reach the handler in order, silence ends the
// run as a timeout (or is handled), a handler may finish or stop the run,
// its failures pass through unchanged, a cancel reaches the child, and a
// descriptor number beyond any fd_set still works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "foundation/LineReader.h"
#include "foundation/Process.h"
#include "recording/ToolRun.h"
#include "support/ExceptionCapture.h"

namespace {

using Lines = std::vector<std::string>;

// Shortens the tool-timeout unit for one test.
struct ShortUnit {
    // The unit is static state of LineReader, so a changed value would leak into later tests in
    // the same process. The member initialiser reads the old unit before the body replaces it, and
    // the destructor puts it back even when a failed assertion leaves the test early.
    ShortUnit() : saved(LineReader::getTimeoutUnit()) {
        LineReader::setTimeoutUnit(std::chrono::milliseconds(20));
    }
    ~ShortUnit() { LineReader::setTimeoutUnit(saved); }
    std::chrono::milliseconds saved;
};

struct Shell : Process {
    explicit Shell(const std::string& script) : Process("/bin/sh") {
        addArg("-c");
        // The script goes in as the argument of a "%s" format, not as the format itself, so a
        // percent sign in a script reaches the shell unchanged.
        addArg("%s", script.c_str());
    }
};

// Copies the text, so the list does not depend on how long the handler's pointer stays valid. It
// returns Continue so that a handler can pass the result straight on.
ToolRun::Next collect(Lines& lines, const char* line) {
    lines.emplace_back(line);
    return ToolRun::Next::Continue;
}

TEST(ToolRun, LinesInOrderThenTheExitStatus) {
    // The line "two" goes to standard error, yet it is expected between the other two. That order
    // is only certain when both streams share one pipe.
    Shell tool("echo one; echo two >&2; echo three; exit 3");
    tool.start(nullptr, false);
    ToolRun run(tool);
    Lines lines;
    run.onLine([&](const char* line) { return collect(lines, line); });
    EXPECT_EQ(run.run(), ToolRun::Ending::Ended);
    EXPECT_EQ(lines, (Lines{"one", "two", "three"}));
    EXPECT_EQ(tool.getResult(), 3);
}

TEST(ToolRun, SilenceIsATimeoutAndStopsTheChild) {
    ShortUnit unit;
    // With exec, sleep takes the place of the shell, so the stop signal hits it directly.
    // Otherwise a left-over sleep could hold the pipe open for 30 seconds.
    Shell tool("echo started; exec sleep 30");
    tool.start(nullptr, false);
    ToolRun run(tool);
    Lines lines;
    run.onLine([&](const char* line) { return collect(lines, line); });
    run.setTimeout(5);
    EXPECT_EQ(run.run(), ToolRun::Ending::TimedOut);
    EXPECT_EQ(lines, Lines{"started"});
    // A child killed by a signal yields 1000 plus the signal number, here 1015, which cannot be
    // mistaken for an exit status of 0 to 255.
    EXPECT_EQ(tool.getResult(), 1000 + SIGTERM);
}

TEST(ToolRun, SilenceHandlerWaitsOnUntilItGivesUp) {
    ShortUnit unit;
    Shell tool("exec sleep 30");
    tool.start(nullptr, false);
    ToolRun run(tool);
    int silences = 0;
    std::vector<double> figures;
    run.setTimeout(1);
    run.onProgress([&](double percent) { figures.push_back(percent); });
    // Returning true waits for another timeout, false gives up. The counter rises before the
    // comparison, so silences 1 and 2 continue and the third ends the run, after progress has
    // reported 10, 20 and 30.
    run.onSilence([&] {
        run.progress(++silences * 10);
        return silences < 3;
    });
    EXPECT_EQ(run.run(), ToolRun::Ending::TimedOut);
    EXPECT_EQ(silences, 3);
    EXPECT_EQ(figures, (std::vector<double>{10, 20, 30}));
}

TEST(ToolRun, HandlerStopsOrFinishesTheRun) {
    Shell stopped("echo enough; exec sleep 30");
    stopped.start(nullptr, false);
    ToolRun stop(stopped);
    stop.onLine([](const char*) { return ToolRun::Next::Stop; });
    EXPECT_EQ(stop.run(), ToolRun::Ending::Stopped);
    EXPECT_EQ(stopped.getResult(), 1000 + SIGTERM);

    Shell finished("echo done; echo later");
    finished.start(nullptr, false);
    ToolRun finish(finished);
    Lines lines;
    finish.onLine([&](const char* line) {
        collect(lines, line);
        // Finish counts as a normal end, unlike Stop above, and the handler must not see "later"
        // even if the child has already written it.
        return ToolRun::Next::Finish;
    });
    EXPECT_EQ(finish.run(), ToolRun::Ending::Ended);
    EXPECT_EQ(lines, Lines{"done"});
}

// A handler's own failure is no timeout: it reaches the caller as raised.
TEST(ToolRun, HandlerFailurePassesThroughUnchanged) {
    ShortUnit unit;
    Shell tool("echo bad line; exec sleep 30");
    tool.start(nullptr, false);
    ToolRun run(tool);
    run.setTimeout(5);
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    run.onLine([](const char* line) -> ToolRun::Next { throw new Exception("parsed: %s", line); });
    EXPECT_EQ(testsupport::thrownMessage([&] { run.run(); }), "parsed: bad line");
}

TEST(ToolRun, CancelAsksTheChildToStopAndReadsItsLastLines) {
    // A shell runs its trap only after the current foreground command ends, so the loop sleeps in
    // short steps. The trap is set before "running" is printed, so a cancel triggered by that line
    // cannot arrive too early.
    Shell tool("trap 'echo stopping; exit 5' TERM; echo running; while :; do sleep 0.05; done");
    tool.start(nullptr, false);
    ToolRun run(tool);
    Lines lines;
    bool wanted = false;
    run.onLine([&](const char* line) {
        collect(lines, line);
        wanted = true;  // cancel once the tool has said something
        return ToolRun::Next::Continue;
    });
    run.setCancel([&] { return wanted; });
    // A cancelled run whose child exits by itself still counts as Ended; only cancelled() tells
    // the difference.
    EXPECT_EQ(run.run(), ToolRun::Ending::Ended);
    EXPECT_TRUE(run.cancelled());
    EXPECT_EQ(lines, (Lines{"running", "stopping"}));
    EXPECT_EQ(tool.getResult(), 5);
}

// A raw data pipe the run lasts for, with messages on standard error.
TEST(ToolRun, WatchedDescriptorKeepsTheRunGoing) {
    // Standard error closes after the note while standard output stays open for another 0.2
    // seconds. Receiving "more" proves that the end of the messages does not end the run.
    Shell tool("echo note >&2; printf data; exec 2>&-; sleep 0.2; printf more");
    tool.start(nullptr, true);
    ToolRun run(tool);
    Lines lines;
    std::string data;
    run.onLine([&](const char* line) { return collect(lines, line); }, false);
    run.watch(
        tool.outputFd(),
        [&] {
            char buffer[64];
            const ssize_t n = tool.readOutput(buffer, sizeof buffer);
            // A negative count leaves the watch open for another try; zero means end of file and
            // closes it.
            if (n < 0)
                return ToolRun::Next::Continue;
            if (n == 0)
                return ToolRun::Next::Close;
            data.append(buffer, static_cast<size_t>(n));
            return ToolRun::Next::Continue;
        },
        nullptr, true);
    EXPECT_EQ(run.run(), ToolRun::Ending::Ended);
    EXPECT_EQ(lines, Lines{"note"});
    EXPECT_EQ(data, "datamore");
}

// The daemon may hold more than 1024 descriptors (its connections): a
// tool's pipes above that number are waited for like any other.
TEST(ToolRun, PipesAboveDescriptor1024) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1200)
        GTEST_SKIP() << "descriptor limit too low";
    const rlimit saved = limit;
    // Raises the soft limit to at least 1200 but never lowers a higher one. The hard limit was
    // checked above because the soft one cannot exceed it.
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    // open returns the lowest free number, so repeated opens fill every gap below 1100 and push
    // the tool's pipes above it. O_CLOEXEC keeps these descriptors out of the child.
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
         fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
        filler.push_back(fd);
    Shell tool("echo high");
    tool.start(nullptr, false);
    EXPECT_GT(tool.outputFd(), 1024);
    ToolRun run(tool);
    Lines lines;
    run.onLine([&](const char* line) { return collect(lines, line); });
    run.setTimeout(60);
    EXPECT_EQ(run.run(), ToolRun::Ending::Ended);
    EXPECT_EQ(lines, Lines{"high"});
    EXPECT_EQ(tool.getResult(), 0);
    for (int fd : filler)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
