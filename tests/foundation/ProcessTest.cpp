/*
 * Runs real children, for the most part /bin/sh one-liners, through Process and checks their
 * arguments, output lines, results, signals and descriptors. The usual path is to add arguments,
 * call start() with a working directory and a flag for a separate error pipe, read lines until
 * nullptr, then ask getResult() for the status. Without the flag both output streams arrive as
 * lines; with it the lines come from standard error, and standard output is fetched through
 * waitForIO() and readOutput(). Some settings, such as the child's home and the timeout unit, are
 * static and outlive a single Process, so tests put them back.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Process.h"
#include "foundation/String.h"
#include "support/ExceptionCapture.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using Lines = std::vector<std::string>;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::TempDir;

// A shell one-liner as the child.
class Shell : public Process {
public:
    // Arguments added later follow the script, so the shell takes the first of them as $0 and the
    // rest as "$@".
    explicit Shell(const std::string& script) : Process("/bin/sh") {
        addArg("-c");
        addArg(new String(script));
    }
};

// Drains the child until nextLine() returns nullptr at the end of output. A timeout of 0 does not
// give up at once: callers use it right after start(), before the child has printed.
Lines readLines(Process& p, int timeout = 0) {
    Lines lines;
    while (const char* line = p.nextLine(timeout))
        lines.emplace_back(line);
    return lines;
}

// Signal 0 sends nothing and just checks that the pid exists. A child that has died but was not
// waited for still exists, so ESRCH shows that it was reaped as well as dead.
bool reaped(pid_t pid) {
    return kill(pid, 0) == -1 && errno == ESRCH;
}

// --- the argument vector -------------------------------------------------

TEST(ProcessArguments, HoldTheProgramAnd254Arguments) {
    // The program itself takes the first place, so 254 added arguments make 255 entries, the most
    // that is accepted.
    Process p("/bin/echo");
    for (int i = 1; i <= 254; ++i)
        p.addArg("arg%d", i);
    EXPECT_EQ(255u, p.arguments().size());
    EXPECT_EQ("arg254", p.arguments().back());

    // Yields "accepted" if nothing is thrown, so a missing refusal shows up as a plain text
    // mismatch.
    auto refused = [&](auto add) { return testsupport::thrownMessage(add, "accepted"); };
    EXPECT_EQ("Process::addArg: to many args", refused([&] { p.addArg("one more"); }));
    EXPECT_EQ("Process::addArg: to many args", refused([&] { p.addArg(new String("more")); }));
    EXPECT_EQ("Process::addArg: to many args", refused([&] { p.addArgs("x y"); }));
    EXPECT_EQ(255u, p.arguments().size());
}

TEST(ProcessArguments, AreAddedAsDescribed) {
    struct Case {
        const char* name;
        void (*add)(Process&);
        Lines expected;
    };
    // Only the format overload interprets percent signs; a String and the words given to addArgs()
    // pass through untouched. Runs of blanks and tabs count as one separator, so no empty
    // arguments arise. Formatted text is cut without an error: 2000 characters become 1023.
    const Case cases[] = {
        {"formatted", [](Process& p) { p.addArg("-speed=%d", 8); }, {"-speed=8"}},
        {"string taken literally",
         [](Process& p) { p.addArg(new String("100% %s done")); },
         {"100% %s done"}},
        {"words split at blanks and tabs",
         [](Process& p) { p.addArgs("-a  -b\t-c"); },
         {"-a", "-b", "-c"}},
        {"empty text adds nothing", [](Process& p) { p.addArgs(""); }, {}},
        {"only separators add nothing", [](Process& p) { p.addArgs(" \t  "); }, {}},
        {"percent word unchanged",
         [](Process& p) { p.addArgs(" -V  50%d%s\t"); },
         {"-V", "50%d%s"}},
        {"formatted text cut to 1023",
         [](Process& p) { p.addArg("%s", std::string(2000, 'z').c_str()); },
         {std::string(1023, 'z')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p("tool");
        c.add(p);
        Lines expected = {"tool"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(expected, p.arguments());
    }
}

TEST(ProcessArguments, ReachTheChildUnchanged) {
    // The "sh" added next becomes $0, which "$@" leaves out, so just the four arguments after it
    // are printed. The brackets show where each one begins and ends.
    Shell p("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
    p.addArg("sh");
    p.addArgs("one  two\t100%d");
    p.addArg(new String("with blank"));
    p.start(nullptr, false);
    EXPECT_EQ((Lines{"[one]", "[two]", "[100%d]", "[with blank]"}), readLines(p));
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessArguments, CommandLineIsLoggedOneEntryPerLine) {
    LogCapture log(5);
    Process p("/usr/bin/cdrecord");
    // The letters a to l give 12 arguments, and with the program line that makes 13 entries.
    // Numbers are right-aligned to eight columns, so 10 has one blank fewer in front than 9.
    for (char c = 'a'; c <= 'l'; ++c)
        p.addArg("%c", c);
    Lines text = p.commandLineText();
    ASSERT_EQ(13u, text.size());
    EXPECT_EQ("Process: \"/usr/bin/cdrecord\"", text[0]);
    EXPECT_EQ("       1: \"a\"", text[1]);
    EXPECT_EQ("       9: \"i\"", text[9]);
    EXPECT_EQ("      10: \"j\"", text[10]);
    EXPECT_EQ("      12: \"l\"", text[12]);

    p.logCommandLine();
    std::string written = log.text();
    for (const std::string& line : text)
        EXPECT_NE(std::string::npos, written.find(" L4 " + line + "\n")) << line;
}

// --- lines from a child --------------------------------------------------

struct LineCase {
    const char* name;
    // Pasted between single quotes into a shell printf, which turns \\r, \\n and \\b into control
    // characters and %% into a percent sign.
    const char* printfFormat;
    Lines expected;
};

class ProcessLines : public testing::TestWithParam<LineCase> {};

TEST_P(ProcessLines, AreSplitAtTerminators) {
    Shell p(std::string("printf '") + GetParam().printfFormat + "'");
    p.start(nullptr, false);
    EXPECT_EQ(GetParam().expected, readLines(p));
    // Asking again after the end must keep returning nullptr instead of blocking or failing.
    EXPECT_EQ(nullptr, p.nextLine(0));
    EXPECT_EQ(0, p.getResult());
}

// CR LF ends one line, and the second LF of a pair adds no empty line, but CR CR LF does yield
// one. A backspace after text reports the line so far, then removes characters: four of them cut
// "Track 01: 1 MB" to "Track 01: ", and "2 MB" completes the next line. Backspaces beyond the
// start are ignored, so "ab" with three of them leaves an empty line for "c". Text without a
// terminator is still delivered at the end.
INSTANTIATE_TEST_SUITE_P(
    Output, ProcessLines,
    testing::Values(LineCase{"CrLf", "one\\r\\ntwo\\r\\n", {"one", "two"}},
                    LineCase{"LfLf", "one\\n\\ntwo\\n", {"one", "two"}},
                    LineCase{"CrProgress", " 10%%\\r 20%%\\r", {" 10%", " 20%"}},
                    LineCase{"BackspaceRedraw",
                             "Track 01: 1 MB\\b\\b\\b\\b2 MB\\b\\b\\b\\b3 MB\\n",
                             {"Track 01: 1 MB", "Track 01: 2 MB", "Track 01: 3 MB"}},
                    LineCase{"BackspacesBeyondTheLine", "ab\\b\\b\\bc\\n", {"ab", "c"}},
                    LineCase{"NoFinalTerminator", "one\\nlast", {"one", "last"}},
                    LineCase{"CrCrLf", "a\\r\\r\\nb\\n", {"a", "", "b"}},
                    LineCase{"Silent", "", {}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Lines reach the subclass hook, with standard error merged into the output.
class CollectingProcess : public Shell {
public:
    using Shell::Shell;
    // run() fetches its lines through this virtual method, so an override sees each of them. The
    // nullptr that marks the end must be passed on but not stored.
    const char* nextLine(int timeout) override {
        const char* line = Process::nextLine(timeout);
        if (line)
            seen.emplace_back(line);
        return line;
    }
    Lines seen;
};

TEST(ProcessRun, PassesEveryLineToTheSubclassAndReturnsTheExitCode) {
    // Three sources in one script: standard output, standard error, and a last line without a
    // terminator.
    CollectingProcess p("echo out; echo err >&2; printf 'tail'; exit 4");
    EXPECT_EQ(4, p.run());
    EXPECT_EQ((Lines{"out", "err", "tail"}), p.seen);
}

TEST(ProcessLines, SilentChildTimesOut) {
    LogCapture settings(1);
    // Timeouts count in this unit, so nextLine(10) below gives up after about 100 ms, long before
    // the sleep ends.
    LineReader::setTimeoutUnit(std::chrono::milliseconds(10));
    pid_t pid;
    {
        // exec replaces the shell, so the pid belongs to the sleep itself and killing it leaves no
        // grandchild behind.
        Shell p("exec sleep 5");
        p.start(nullptr, false);
        pid = p.getPid();
        EXPECT_EQ("timeout", testsupport::thrownMessage([&] { p.nextLine(10); }));
    }
    // Destroying the object killed and reaped the child.
    EXPECT_TRUE(reaped(pid));
}

TEST(ProcessLines, BufferedLineIsReportedBeforeReading) {
    // printf delivers both lines together, so reading "a" leaves "b" in the buffer. The sleep
    // keeps the output open, which means that a false answer below stands for "nothing buffered"
    // and not for "ended".
    Shell p("printf 'a\\nb\\n'; exec sleep 5");
    EXPECT_FALSE(p.hasBufferedLine());
    p.start(nullptr, false);
    EXPECT_STREQ("a", p.nextLine(0));
    EXPECT_TRUE(p.hasBufferedLine());
    EXPECT_STREQ("b", p.nextLine(0));
    EXPECT_FALSE(p.hasBufferedLine());
    p.terminate();
    EXPECT_EQ(1000 + SIGTERM, p.getResult());
    EXPECT_FALSE(p.hasBufferedLine());
    EXPECT_EQ(nullptr, p.nextLine(0));
}

struct RecordCase {
    const char* name;
    int logLevel;
    // Whether setLogFile() is called at all; withName then decides between a file name and
    // nullptr.
    bool chooseTarget;
    bool withName;
    bool toFile;
    bool toMainLog;
};

class ProcessRecording : public testing::TestWithParam<RecordCase> {};

TEST_P(ProcessRecording, GoesToTheChosenTarget) {
    const RecordCase& c = GetParam();
    LogCapture log(c.logLevel);
    std::string file = log.path("users/alice/cdrecord.log");
    Shell p("echo hello; echo world");
    if (c.chooseTarget)
        p.setLogFile(c.withName ? file.c_str() : nullptr);
    p.start(nullptr, false);
    readLines(p);
    p.getResult();

    EXPECT_EQ(c.toFile ? "hello\nworld\n" : "", readFile(file));
    // The main log marks a child's lines with its pid padded to five digits: pid 123 gives "S00123
    // ".
    char tag[16];
    snprintf(tag, sizeof tag, "S%05d ", p.getPid());
    std::string logged = log.text();
    EXPECT_EQ(c.toMainLog, logged.find(std::string(tag) + "hello\n") != std::string::npos);
    EXPECT_EQ(c.toMainLog, logged.find(std::string(tag) + "world\n") != std::string::npos);
}

// A named file is used at level 10, while at level 9 the same lines go to the main log instead. A
// null name selects the main log even at level 10, and without a call to setLogFile() the lines
// are recorded in neither place.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcessRecording,
    testing::Values(RecordCase{"FileAboveLevel9", 10, true, true, true, false},
                    RecordCase{"MainLogAtLevel9", 9, true, true, false, true},
                    RecordCase{"MainLogWithoutName", 10, true, false, false, true},
                    RecordCase{"NothingUnchosen", 10, false, false, false, false}),
    [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// --- results ---------------------------------------------------------------

struct ResultCase {
    const char* name;
    const char* program;
    // Null runs the program without arguments, as the cases that never get as far as a shell do.
    const char* script;
    const char* workDir;
    int expected;
};

class ProcessResult : public testing::TestWithParam<ResultCase> {};

TEST_P(ProcessResult, DecodesTheStatus) {
    const ResultCase& c = GetParam();
    Process p(c.program);
    if (c.script) {
        p.addArg("-c");
        p.addArg("%s", c.script);
    }
    p.start(c.workDir, false);
    EXPECT_EQ(nullptr, p.nextLine(0));
    EXPECT_EQ(c.expected, p.getResult());
    // A child can be waited for only once, so the second call has to answer from the stored
    // result.
    EXPECT_EQ(c.expected, p.getResult());
    EXPECT_TRUE(reaped(p.getPid()));
}

// Exit codes come back as they are, and death by a signal as 1000 plus its number, so SIGKILL
// gives 1009 and SIGTERM 1015. 128 means that the program could not be executed, 129 that the
// working directory could not be entered. A name without a slash is looked up in PATH.
INSTANTIATE_TEST_SUITE_P(
    Status, ProcessResult,
    testing::Values(ResultCase{"Success", "/bin/sh", "exit 0", nullptr, 0},
                    ResultCase{"ExitCode", "/bin/sh", "exit 3", nullptr, 3},
                    ResultCase{"ExitCode255", "/bin/sh", "exit 255", nullptr, 255},
                    ResultCase{"Sigkill", "/bin/sh", "kill -KILL $$", nullptr, 1009},
                    ResultCase{"Sigterm", "/bin/sh", "kill -TERM $$", nullptr, 1015},
                    ResultCase{"MissingProgram", "/nonexistent/cdrecord", nullptr, nullptr, 128},
                    ResultCase{"MissingInPath", "dravnel-no-such-tool", nullptr, nullptr, 128},
                    ResultCase{"BadWorkingDirectory", "/bin/sh", "exit 0", "/nonexistent/dir",
                               129}),
    [](const testing::TestParamInfo<ResultCase>& info) { return std::string(info.param.name); });

TEST(ProcessResult, IsMinusOneForAChildNeverStarted) {
    Process p("/bin/true");
    EXPECT_EQ(-1, p.getResult());
    // Without a child the pid is -1, and kill() with -1 addresses every process the caller may
    // signal, so neither call may pass it on.
    p.terminate();
    p.cancel();
    EXPECT_EQ(-1, p.getPid());
}

TEST(ProcessResult, WorkingDirectoryIsEntered) {
    TempDir dir;
    Shell p("pwd");
    p.start(dir.path().c_str(), false);
    EXPECT_EQ(Lines{dir.path()}, readLines(p));
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessEnvironment, TheConfiguredHomeReachesTheChildOnly) {
    // Copied into a string before anything is changed, so the later comparison does not depend on
    // the environment's own storage.
    const std::string daemonHome = getenv("HOME") ? getenv("HOME") : "";
    Process::setChildHome(std::string("/home/burner"));
    Shell configured("echo \"$HOME\"; echo \"$PATH\"");
    configured.start(nullptr, false);
    const Lines lines = readLines(configured);
    EXPECT_EQ(0, configured.getResult());
    // The setting is static and would reach the children of later tests. It is cleared before the
    // first ASSERT, which could leave the test early.
    Process::setChildHome(std::nullopt);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "/home/burner");
    EXPECT_EQ(lines[1], getenv("PATH"));  // the rest of the environment passes
    EXPECT_EQ(getenv("HOME") ? getenv("HOME") : "", daemonHome);

    // Without a setting the daemon's own environment passes as it is.
    Shell plain("echo \"$HOME\"");
    plain.start(nullptr, false);
    EXPECT_EQ(Lines{daemonHome}, readLines(plain));
    EXPECT_EQ(0, plain.getResult());
}

// --- start-up markers --------------------------------------------------------

struct MarkerCase {
    const char* name;
    const char* program;
    const char* workDir;
    // The whole expected marker file, one number to a line in the order the child reached them.
    const char* markers;
    int result;
};

class ProcessMarkers : public testing::TestWithParam<MarkerCase> {};

TEST_P(ProcessMarkers, TellHowFarTheChildCame) {
    const MarkerCase& c = GetParam();
    LogCapture log(1, "Process::start");
    Process p(c.program);
    p.start(c.workDir, false);
    // Waiting for the child first makes sure that it has written its last marker before the file
    // is read.
    EXPECT_EQ(c.result, p.getResult());
    EXPECT_EQ(c.markers, readFile(log.path("childs/" + std::to_string(p.getPid()))));
}

// Marker 3 is the last one before the working directory is entered and 4 the last before the exec,
// so a bad directory stops at 3. A successful exec replaces the code that would write 5, which
// therefore appears only after a failure.
INSTANTIATE_TEST_SUITE_P(
    Start, ProcessMarkers,
    testing::Values(MarkerCase{"Executed", "/bin/true", nullptr, "1\n2\n3\n4\n", 0},
                    MarkerCase{"ExecFailed", "/nonexistent/tool", nullptr, "1\n2\n3\n4\n5\n", 128},
                    MarkerCase{"NoDirectory", "/bin/true", "/nonexistent/dir", "1\n2\n3\n", 129}),
    [](const testing::TestParamInfo<MarkerCase>& info) { return std::string(info.param.name); });

TEST(ProcessMarkers, AreOnlyWrittenWhenAskedFor) {
    // Naming "Process" alone does not switch the markers on; the test above asks for
    // "Process::start".
    LogCapture log(1, "Process,Server");
    Process p("/bin/true");
    p.start(nullptr, false);
    EXPECT_EQ(0, p.getResult());
    EXPECT_FALSE(fileExists(log.path("childs")));
}

// --- stopping a child ----------------------------------------------------------

std::string cancelFile(pid_t pid) {
    // Has to match the path that cancel() uses when it may not signal the child.
    return "/tmp/Dvlcancel-" + std::to_string(pid);
}

TEST(ProcessCancel, SignalsAChildItMaySignal) {
    LogCapture log(5);
    // The shell runs a trap only after its current foreground command ends, so the short sleeps
    // keep the reaction to SIGTERM quick.
    Shell p("trap 'echo stopping; exit 7' TERM; echo ready; while :; do sleep 0.01; done");
    p.start(nullptr, false);
    // "ready" is printed after the trap is set. A signal sent earlier would kill the shell, giving
    // 1015 instead of 7.
    ASSERT_STREQ("ready", p.nextLine(0));
    p.cancel();
    // The child goes on running until it ends by itself; its output is still read.
    EXPECT_STREQ("stopping", p.nextLine(0));
    EXPECT_EQ(7, p.getResult());

    std::string pid = std::to_string(p.getPid());
    // One entry is logged before the signal and one with the outcome of kill(). A signal that got
    // through leaves no cancel file.
    EXPECT_NE(std::string::npos, log.text().find(" L5 kill " + pid + "\n"));
    EXPECT_NE(std::string::npos, log.text().find(" L5 kill " + pid + " = 0\n"));
    EXPECT_FALSE(fileExists(cancelFile(p.getPid())));
}

// The daemon cannot signal a privileged child. Here the test, as root, starts
// the child and then gives up its rights in a forked stand-in for the daemon.
TEST(ProcessCancel, LeavesACancelFileForAChildItMayNotSignal) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    LogCapture log(5);
    // The sleeping process is a grandchild of the test, so its pid has to be sent back through
    // this pipe.
    int report[2];
    ASSERT_EQ(0, pipe(report));
    pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    if (daemon == 0) {
        close(report[0]);
        Process p("/bin/sleep");
        p.addArg("5");
        p.start(nullptr, false);
        // The child is started first so that it keeps root's rights. The group changes before the
        // user, because without root the process could no longer change its group.
        int failed = setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0;
        if (!failed)
            p.cancel();
        pid_t child = p.getPid();
        ssize_t sent = write(report[1], &child, sizeof child);
        close(report[1]);
        // The destructor's SIGKILL fails too; it waits until the test kills the child.
        _exit(failed || sent != sizeof child ? 1 : 0);
    }
    close(report[1]);
    pid_t child = -1;
    ssize_t got = read(report[0], &child, sizeof child);
    close(report[0]);
    bool fileMade = got == sizeof child && fileExists(cancelFile(child));
    bool childAlive = got == sizeof child && kill(child, 0) == 0;
    // After a short read the pid may still be -1, and kill(-1, SIGKILL) as root would strike
    // nearly every process on the machine.
    if (got == sizeof child)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(daemon, &status, 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof child), got);
    if (fileMade)
        unlink(cancelFile(child).c_str());

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(childAlive);
    EXPECT_TRUE(fileMade);
    std::string logged = log.text();
    EXPECT_NE(std::string::npos, logged.find(" kill " + std::to_string(child) + " = -1\n"));
    // The 1 is the errno value EPERM, not a pid; the pid stands in the entry checked above.
    EXPECT_NE(std::string::npos, logged.find(" kill 1 Operation not permitted\n"));
}

TEST(ProcessCancel, DestructorKillsAndReapsARunningChild) {
    pid_t pid;
    {
        Process p("/bin/sleep");
        p.addArg("5");
        p.start(nullptr, false);
        pid = p.getPid();
        // Shows that the child was alive just before the scope ended, so its disappearance is the
        // destructor's work.
        ASSERT_EQ(0, kill(pid, 0));
    }
    EXPECT_TRUE(reaped(pid));
}

// The daemon blocks SIGTERM in its threads and ignores SIGPIPE; its tools
// must still stop on SIGTERM and die quietly on a closed pipe.
TEST(ProcessCancel, ToolsGetOrdinarySignalBehaviour) {
    // A blocked signal mask and ignored signals both survive fork and exec, so start() has to undo
    // them for the child. They are set up here as the daemon has them and restored at the end for
    // the other tests.
    sigset_t term, saved;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &saved);
    auto oldPipe = signal(SIGPIPE, SIG_IGN);

    Shell stopped("exec sleep 5");
    stopped.start(nullptr, false);
    stopped.terminate();
    // Had the child inherited the mask, SIGTERM would stay pending and the sleep would run out
    // with result 0.
    EXPECT_EQ(1000 + SIGTERM, stopped.getResult());

    // head leaves after one line and yes must then die of SIGPIPE. If the signal were ignored, yes
    // would get a write error and complain on standard error, which is merged here and would add a
    // second line. The result is that of head, the last command.
    Shell pipeline("yes | head -n 1");
    pipeline.start(nullptr, false);
    EXPECT_EQ(Lines{"y"}, readLines(pipeline));  // no "Broken pipe" complaint
    EXPECT_EQ(0, pipeline.getResult());

    signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// --- descriptors -----------------------------------------------------------------

TEST(ProcessDescriptors, ClientSocketIsNotInherited) {
    int client = socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec, like an accepted socket
    // Below 3 the number would clash with the child's standard streams, and the check would look
    // at the wrong descriptor.
    ASSERT_GE(client, 3);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, listen(client, 1));

    std::string fd = std::to_string(client);
    // Descriptors 1 and 2 serve as a cross-check: they must show as open, which proves that the
    // test in the script can tell the difference.
    Shell p("for fd in 1 2 " + fd +
            "; do if [ -e /proc/self/fd/$fd ]; then echo $fd open; else echo $fd closed; fi; "
            "done");
    p.start(nullptr, false);
    EXPECT_EQ((Lines{"1 open", "2 open", fd + " closed"}), readLines(p));
    EXPECT_EQ(0, p.getResult());
    close(client);
}

TEST(ProcessDescriptors, SuppliedInputFeedsTheChild) {
    int chain[2];
    ASSERT_EQ(0, pipe(chain));
    // Six bytes fit in the pipe, so the write cannot block although nobody reads yet. Closing the
    // write end afterwards lets cat reach the end of its input.
    ASSERT_EQ(6, write(chain[1], "first\n", 6));
    close(chain[1]);
    Process p("/bin/cat");
    // start() hands this descriptor to the child and closes the parent's copy, so the caller must
    // not use or close it afterwards. No input pipe is made, hence inputFd() is -1.
    p.setInput(chain[0]);
    p.start(nullptr, false);
    EXPECT_EQ(-1, p.inputFd());
    EXPECT_EQ(-1, fcntl(chain[0], F_GETFD));  // closed in the parent
    EXPECT_EQ(Lines{"first"}, readLines(p));
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessDescriptors, SeparateErrorPipeCarriesTheLines) {
    Shell p("echo out; echo err >&2");
    p.start(nullptr, true);
    ASSERT_GE(p.errorFd(), 0);
    EXPECT_EQ(Lines{"err"}, readLines(p));
    std::string out;
    char buffer[256];
    // A wait can end with no output ready, in which case readOutput() returns -1 with EAGAIN and
    // the loop waits again. 0 is the end of output.
    for (;;) {
        p.waitForIO();
        ssize_t n = p.readOutput(buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN)
            break;
    }
    EXPECT_EQ("out\n", out);
    EXPECT_EQ(0, p.getResult());
}

// With a large output pipe a child streams half a megabyte and goes on
// before anyone reads it.
TEST(ProcessDescriptors, LargeOutputPipeLetsTheChildRunAhead) {
    // "done" is written only once head has put out all 524288 bytes, so reading it first proves
    // that the child was not held up by a full pipe.
    Shell p("head -c 524288 /dev/zero; echo done >&2");
    // 1 << 20 is 1048576 bytes, twice what the child sends. The size is set before start(), which
    // creates the pipe.
    p.setOutputPipeSize(1 << 20);
    p.start(nullptr, true);
    EXPECT_GE(fcntl(p.outputFd(), F_GETPIPE_SZ), 1 << 20);
    const char* line = p.nextLine(30);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "done");
    size_t total = 0;
    char buffer[65536];
    for (;;) {
        p.waitForIO();
        ssize_t n = p.readOutput(buffer, sizeof buffer);
        if (n > 0)
            total += static_cast<size_t>(n);
        else if (n == 0 || errno != EAGAIN)
            break;
    }
    EXPECT_EQ(total, 524288u);
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessDescriptors, DataIsPumpedThroughAChildWithoutBlocking) {
    std::string input;
    // Numbered blocks make lost, repeated or swapped pieces visible in the final comparison.
    for (int i = 0; input.size() < 300000; ++i)
        input += "block " + std::to_string(i) + "\n";
    Process p("/bin/cat");
    p.start(nullptr, true);
    std::string output;
    size_t written = 0;
    char buffer[8192];
    // Writing everything before reading would deadlock: cat stops reading once its own output pipe
    // is full. Each round therefore does at most one write and one read, and either may move just
    // part of the data or report EAGAIN.
    for (;;) {
        p.waitForIO();
        if (p.inputFd() >= 0) {
            ssize_t n = p.writeInput(input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            ASSERT_TRUE(n > 0 || errno == EAGAIN);
            // cat ends only at the end of its input. After closeInput() inputFd() is -1, so later
            // rounds just read.
            if (written == input.size())
                p.closeInput();
        }
        ssize_t n = p.readOutput(buffer, sizeof buffer);
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        if (n == 0)
            break;
        ASSERT_TRUE(n >= 0 || errno == EAGAIN);
    }
    EXPECT_EQ(-1, p.inputFd());
    EXPECT_EQ(input.size(), output.size());
    // EXPECT_TRUE keeps a mismatch from printing both long strings.
    EXPECT_TRUE(input == output);
    EXPECT_EQ(0, p.getResult());
}

TEST(ProcessDescriptors, AllInputIsWrittenUnlessTheChildStopsReading) {
    LogCapture settings(1);
    // Ten units of 5 ms make the limit about 50 ms, which keeps the expected timeout short.
    LineReader::setTimeoutUnit(std::chrono::milliseconds(5));
    // With SIGPIPE ignored, a write to a child that has gone returns an error instead of ending
    // the test program.
    auto oldPipe = signal(SIGPIPE, SIG_IGN);
    // Far more than a pipe holds, so the writes wait and continue.
    const std::string input(300000, 'x');
    TempDir dir;
    {
        Shell reader("cat > '" + dir / "copy" + "'");
        reader.start(nullptr, false);
        EXPECT_TRUE(reader.writeAllInput(input.data(), input.size(), 10));
        // cat finishes the copy only when its input ends, so this comes before the result is asked
        // for.
        reader.closeInput();
        EXPECT_EQ(0, reader.getResult());
        EXPECT_TRUE(readFile(dir / "copy") == input);
    }
    {
        // Never reads, so the pipe fills and the wait for room runs into the timeout.
        Shell sleeper("exec sleep 5");
        sleeper.start(nullptr, false);
        EXPECT_EQ("timeout", testsupport::thrownMessage(
                                 [&] { sleeper.writeAllInput(input.data(), input.size(), 10); }));
    }
    {
        Shell quitter("exit 0");
        quitter.start(nullptr, false);
        // Waiting first makes sure that no reader is left. The write then returns false rather
        // than throwing, and does so again after closeInput().
        EXPECT_EQ(0, quitter.getResult());
        EXPECT_FALSE(quitter.writeAllInput(input.data(), input.size(), 10));
        quitter.closeInput();
        EXPECT_FALSE(quitter.writeAllInput("x", 1, 10));
    }
    signal(SIGPIPE, oldPipe);
    LineReader::setTimeoutUnit(std::chrono::seconds(1));
}

// A child that feeds another: once the parent lets go of the read end the
// producer is not left waiting on a full pipe; it ends on the broken pipe.
TEST(ProcessDescriptors, ClosedOutputEndsAProducerOnABrokenPipe) {
    LogCapture settings(1);
    // exec makes yes the child itself, so its death by signal is seen directly and not turned into
    // an exit code by a shell.
    Shell producer("exec yes");
    producer.start(nullptr, true);
    char some[4096];
    // Loops until the first bytes arrive, which shows that the producer is running and writing.
    while (producer.readOutput(some, sizeof some) <= 0) {
    }
    // Drops the last read end, so the next write raises SIGPIPE, signal 13, and the result is
    // 1013.
    producer.closeOutput();
    EXPECT_EQ(producer.outputFd(), -1);
    EXPECT_EQ(1000 + SIGPIPE, producer.getResult());
}

TEST(ProcessResult, IsDescribedForMessages) {
    // 256 and 257 lie between the exit codes and the signal range and so match neither. -1 is what
    // getResult() gives for a child that was never started.
    const struct {
        int result;
        const char* text;
    } cases[] = {
        {0, "ended normally"},
        {2, "exited with status 2"},
        {255, "exited with status 255"},
        {128, "could not be executed"},
        {129, "could not enter its working directory"},
        {1009, "killed by signal 9"},
        {1013, "killed by signal 13"},
        {256, "ended in an unknown way"},
        {257, "ended in an unknown way"},
        {-1, "was not waited for"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Process::describeResult(c.result), c.text) << c.result;
}

}  // namespace
