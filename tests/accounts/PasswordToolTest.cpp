#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Accounts.h"
#include "accounts/PasswordTool.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::thrownMessage;
using testsupport::writeFile;

namespace {

// Sets (or, with null, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name(name) {
        // The old value is copied into a string before setenv or unsetenv runs, since either may
        // invalidate the pointer getenv returned.
        if (const char* old = getenv(name))
            saved = old, hadValue = true;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadValue)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    // The pointer is kept without copying the text, so the name must outlive the object; the
    // string literals passed here do.
    const char* name;
    std::string saved;
    // Tells a variable that was unset from one that was set to an empty string; saved is empty in
    // both cases.
    bool hadValue = false;
};

// Replaces standard input by a descriptor for one scope.
class ScopedStdin {
public:
    // dup keeps the original input open under another number until the destructor. dup2 leaves fd
    // itself open, so the caller still has to close it.
    explicit ScopedStdin(int fd) : saved(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
    ~ScopedStdin() {
        dup2(saved, STDIN_FILENO);
        close(saved);
    }

private:
    int saved;
};

struct ToolRun {
    int status;
    std::string out;
    std::string err;
    std::string unread;  // what the tool left on its input
};

enum class Which { Passwd, Useradd, Userdel };

// Runs a tool function with `fd` as standard input.
ToolRun runToolOn(Which which, std::vector<std::string> args, int fd) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ToolRun run{};
    ScopedStdin in(fd);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int argc = static_cast<int>(args.size());
    run.status = which == Which::Passwd    ? PasswordTool::runPasswdTool(argc, argv.data())
                 : which == Which::Useradd ? PasswordTool::runUseraddTool(argc, argv.data())
                                           : PasswordTool::runUserdelTool(argc, argv.data());
    run.err = testing::internal::GetCapturedStderr();
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

// Runs a tool function with `input` on a pipe as standard input.
ToolRun runTool(Which which, std::vector<std::string> args, const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    ToolRun run = runToolOn(which, std::move(args), fds[0]);
    char rest[256];
    ssize_t n = read(fds[0], rest, sizeof rest);
    if (n > 0)
        run.unread.assign(rest, static_cast<size_t>(n));
    close(fds[0]);
    return run;
}

class PasswordToolTest : public testing::Test {
protected:
    // Opens the accounts anew for each check and treats a thrown exception of whatever kind as a
    // password that does not work.
    bool passwordWorks(const char* id, const char* password) {
        Accounts accounts(path);
        return thrownMessage([&] { accounts.checkPassword(id, password); }) == "<no exception>";
    }

    // The order of these members matters: path and configDir are built from dir, and on
    // destruction CONFIGDIR is restored before dir goes away.
    TempDir dir;
    std::string path = dir / "accounts";
    ScopedEnv configDir{"CONFIGDIR", dir.path().c_str()};
};

}  // namespace

TEST_F(PasswordToolTest, UseraddThenPasswd) {
    writeFile(path, "");
    // Read from a pipe, as a script feeds them: no prompt.
    ToolRun added = runTool(Which::Useradd, {"/usr/sbin/Dvluseradd", "eve"}, "secret\n");
    EXPECT_EQ(added.status, 0);
    EXPECT_EQ(added.out, "");
    EXPECT_EQ(added.err, "");
    EXPECT_EQ(readFile(path).rfind("eve:$", 0), 0u);
    EXPECT_EQ(readFile(path).substr(readFile(path).size() - 2), ":\n");
    EXPECT_TRUE(passwordWorks("eve", "secret"));

    ToolRun changed = runTool(Which::Passwd, {"Dvlpasswd", "eve"}, "changed");
    EXPECT_EQ(changed.status, 0);
    EXPECT_EQ(changed.out, "");
    EXPECT_TRUE(passwordWorks("eve", "changed"));
    EXPECT_FALSE(passwordWorks("eve", "secret"));
}

TEST_F(PasswordToolTest, FailuresPrintTheMessageAndReturnOne) {
    writeFile(path, "eve:F:\n");
    struct Case {
        Which which;
        std::vector<std::string> args;
        std::string out;
    };
    const std::string missing = "Cannot open " + (dir / "none") + "/accounts.\n";
    const Case cases[] = {
        {Which::Passwd, {"/usr/sbin/Dvlpasswd"}, "Usage: /usr/sbin/Dvlpasswd <userid>\n"},
        {Which::Useradd, {"Dvluseradd"}, "Usage: Dvluseradd <userid>\n"},
        {Which::Useradd, {"Dvluseradd", "eve"}, "ID already in use.\n"},
        {Which::Passwd, {"Dvlpasswd", "nobody"}, "Unknown user.\n"},
        // Nothing that starts with "-" is a user name.
        {Which::Useradd, {"Dvluseradd", "-x"}, "Usage: Dvluseradd <userid>\n"},
        {Which::Passwd, {"Dvlpasswd", "--user=eve"}, "Usage: Dvlpasswd <userid>\n"},
    };
    for (const Case& c : cases) {
        ToolRun run = runTool(c.which, c.args, "pw\n");
        EXPECT_EQ(run.status, 1) << c.out;
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(readFile(path), "eve:F:\n");

    ScopedEnv elsewhere("CONFIGDIR", (dir / "none").c_str());
    ToolRun run = runTool(Which::Useradd, {"Dvluseradd", "eve"}, "pw\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, missing);
}

TEST_F(PasswordToolTest, HelpPrintsTheUsageAndChangesNothing) {
    writeFile(path, "eve:F:\n");
    for (Which which : {Which::Useradd, Which::Passwd}) {
        const std::string program = which == Which::Useradd ? "Dvluseradd" : "Dvlpasswd";
        for (const char* option : {"--help", "-h"}) {
            SCOPED_TRACE(program + " " + option);
            ToolRun run = runTool(which, {program, option}, "pw\n");
            EXPECT_EQ(run.status, 0);
            std::string usage = "Usage: " + program + " <userid>\n";
            if (which == Which::Useradd)
                usage += "       Dvluseradd --list\n";
            EXPECT_EQ(run.out, usage);
            EXPECT_EQ(run.unread, "pw\n");
        }
    }
    EXPECT_EQ(readFile(path), "eve:F:\n");
}

// What the tool stores is what a login with the whole typed password checks:
// both count the first 19 characters, and the tool says it cut the password.
TEST_F(PasswordToolTest, LongPasswordIsCutTheSameWayForLogin) {
    writeFile(path, "");
    const std::string typed = "abcdefghijklmnopqrstuvwxy";
    ToolRun run = runTool(Which::Useradd, {"Dvluseradd", "long"}, typed + "\nnext\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "The password was cut to its first 19 characters.\n");
    EXPECT_TRUE(passwordWorks("long", typed.c_str()));
    EXPECT_TRUE(passwordWorks("long", "abcdefghijklmnopqrs"));
    EXPECT_FALSE(passwordWorks("long", "abcdefghijklmnopqr"));
    // The rest of the typed line went with it; the next line is untouched.
    EXPECT_EQ(run.unread, "next\n");

    ToolRun exact = runTool(Which::Passwd, {"Dvlpasswd", "long"}, typed.substr(0, 19) + "\n");
    EXPECT_EQ(exact.status, 0);
    EXPECT_EQ(exact.err, "");
    EXPECT_TRUE(passwordWorks("long", typed.c_str()));
}

TEST_F(PasswordToolTest, PromptsOnlyATerminal) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pty";
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    writeFile(path, "");
    ToolRun run{};
    std::thread tool([&] { run = runToolOn(Which::Useradd, {"Dvluseradd", "tty"}, terminal); });
    // Typed once echo is off, as a user would after the prompt (switching
    // echo off drops what was typed ahead).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    struct termios now;
    while (tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(write(master, "typed\n", 6), 6);
    tool.join();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Enter password for tty: ", 0), 0u) << run.out;
    EXPECT_TRUE(passwordWorks("tty", "typed"));
    close(terminal);
    close(master);
}

TEST_F(PasswordToolTest, AccountsPathFollowsConfigDir) {
    // An empty value counts as unset, and trailing slashes are dropped before the file name is
    // added, so "/" gives "/accounts" and not "//accounts".
    const std::pair<const char*, std::string> cases[] = {
        {nullptr, "/etc/Dravnel/accounts"},
        {"", "/etc/Dravnel/accounts"},
        {"/srv/dravnel", "/srv/dravnel/accounts"},
        {"/srv/dravnel//", "/srv/dravnel/accounts"},
        {"/", "/accounts"},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env("CONFIGDIR", value);
        EXPECT_EQ(PasswordTool::accountsPath(), expected) << (value ? value : "unset");
    }
}

TEST_F(PasswordToolTest, EchoIsOffWhileATerminalIsReadAndRestoredAfter) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pty";
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(terminal, &before), 0);
    // The wait below looks for echo going off, which proves something only if it was on at the
    // start.
    ASSERT_TRUE(before.c_lflag & ECHO);

    std::string password;
    std::atomic<bool> done{false};
    {
        ScopedStdin in(terminal);
        // readPassword blocks until a line arrives, so it runs on its own thread. The test looks
        // at password after join, which makes the plain string safe to read.
        std::thread reader([&] {
            password = PasswordTool::readPassword();
            done.store(true);
        });
        // Type only once echo is off, as a user would after the prompt.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        struct termios now;
        // The deadline turns a missing echo change into a failed expectation instead of an endless
        // loop.
        while (tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(now.c_lflag & ECHO);
        testing::internal::CaptureStdout();
        ASSERT_EQ(write(master, "hidden\n", 7), 7);
        reader.join();
        testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(done.load());
    EXPECT_EQ(password, "hidden");
    struct termios after;
    ASSERT_EQ(tcgetattr(terminal, &after), 0);
    EXPECT_TRUE(after.c_lflag & ECHO);

    // Nothing of the password came back as echo.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[64];
    // The descriptor is non-blocking now, so with nothing echoed the read fails at once instead of
    // waiting.
    const ssize_t n = read(master, echoed, sizeof echoed);
    EXPECT_LE(n, 0) << std::string(echoed, static_cast<size_t>(n > 0 ? n : 0));
    close(terminal);
    close(master);
}

TEST_F(PasswordToolTest, UserdelRemovesEveryRecordOfTheNameOnly) {
    writeFile(path, "bob:F1:b@x\nbobby:F2:\nanna:F3:\nbob:F4:\n");
    ToolRun run = runTool(Which::Userdel, {"Dvluserdel", "bob"}, "left\n");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(path), "bobby:F2:\nanna:F3:\n");
    // It reads no password.
    EXPECT_EQ(run.unread, "left\n");
}

TEST_F(PasswordToolTest, UserdelFailuresLeaveTheFileAsItWas) {
    writeFile(path, "anna:F3:\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"Dvluserdel"}, 1, "Usage: Dvluserdel <userid>\n"},
        {{"Dvluserdel", "--help"}, 0, "Usage: Dvluserdel <userid>\n"},
        {{"Dvluserdel", "-f"}, 1, "Usage: Dvluserdel <userid>\n"},
        {{"Dvluserdel", "nobody"}, 1, "Unknown user.\n"},
        // The key holds the colon: "ann" is not a part of "anna".
        {{"Dvluserdel", "ann"}, 1, "Unknown user.\n"},
        {{"Dvluserdel", ""}, 1, "Empty user name.\n"},
    };
    for (const Case& c : cases) {
        ToolRun run = runTool(Which::Userdel, c.args, "");
        EXPECT_EQ(run.status, c.status) << c.out;
        EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(readFile(path), "anna:F3:\n");

    ScopedEnv elsewhere("CONFIGDIR", (dir / "none").c_str());
    ToolRun run = runTool(Which::Userdel, {"Dvluserdel", "anna"}, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Cannot open " + (dir / "none") + "/accounts.\n");
}

TEST_F(PasswordToolTest, UseraddListsTheNamesInFileOrderOnce) {
    writeFile(path, "zoe:F1:z@x\n\nnot a record\nanna:F2:\nzoe:F3:\na_b:F4:\n");
    ToolRun run = runTool(Which::Useradd, {"Dvluseradd", "--list"}, "pw\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "zoe\nanna\na_b\n");
    // Nothing is asked and nothing added.
    EXPECT_EQ(run.unread, "pw\n");
    EXPECT_EQ(readFile(path), "zoe:F1:z@x\n\nnot a record\nanna:F2:\nzoe:F3:\na_b:F4:\n");

    writeFile(path, "");
    EXPECT_EQ(runTool(Which::Useradd, {"Dvluseradd", "--list"}, "").out, "");
    ToolRun extra = runTool(Which::Useradd, {"Dvluseradd", "--list", "anna"}, "");
    EXPECT_EQ(extra.status, 1);
    EXPECT_EQ(extra.out, "Usage: Dvluseradd <userid>\n");

    ScopedEnv elsewhere("CONFIGDIR", (dir / "none").c_str());
    ToolRun missing = runTool(Which::Useradd, {"Dvluseradd", "--list"}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Cannot open " + (dir / "none") + "/accounts.\n");
}
