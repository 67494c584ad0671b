/*
 * Runs the simulator's programs from the build tree against a private state directory and examines
 * the text they print. SimDir supplies the environment for both kinds of run: run and runSplit
 * wait for the result, while Child starts a program with a pipe on its output so that a test can
 * read, poll or kill it. The text helpers split output at line ends and backspace redraws and
 * match it with POSIX regular expressions. Child collects its process once and notes that in a
 * flag, which running, wait and kill check before they use the pid.
 */
#include "SimTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace simtest {

std::string toolPath(const std::string& name) {
    return testsupport::binPath("sim/" + name);
}

bool onPath(const std::string& program) {
    return !testsupport::findProgram(program).empty();
}

std::vector<std::string> daemonLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\b') {
            // For "10%\b\b\b20%\n" this stores "10%", removes three characters and goes on
            // collecting, so the result is "10%" and "20%".
            lines.push_back(line);
            while (i < text.size() && text[i] == '\b') {
                if (!line.empty())
                    line.pop_back();
                ++i;
            }
            // The inner loop stops on the character after the backspaces; stepping back lets the
            // outer increment land on it instead of skipping it.
            --i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

namespace {

// A compiled POSIX extended regular expression.
class Pattern {
public:
    explicit Pattern(const std::string& pattern) {
        // REG_NEWLINE also keeps "." and negated brackets from matching a newline, so such a
        // pattern stays within one line.
        ok = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE) == 0;
        // A bad pattern marks the test as failed but does not end it; find then reports no match.
        EXPECT_TRUE(ok) << "bad pattern " << pattern;
    }
    ~Pattern() {
        // After a failed regcomp the content of `re` is undefined and must not be freed.
        if (ok)
            regfree(&re);
    }
    // A copy would make two destructors free the same compiled expression.
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    // Matches from `from` on; fills `groups` (group 0 the whole match,
    // offsets relative to `from`).
    bool find(const std::string& text, size_t from, std::vector<regmatch_t>& groups) const {
        if (!ok)
            return false;
        // One slot for the whole match and one per parenthesis: "(a)(b)" needs three.
        groups.assign(re.re_nsub + 1, regmatch_t{});
        // A search from a later offset starts inside the text, so REG_NOTBOL keeps "^" from
        // matching there: "^a" counts once in "aaa".
        return regexec(&re, text.c_str() + from, groups.size(), groups.data(),
                       from ? REG_NOTBOL : 0) == 0;
    }

private:
    regex_t re;
    bool ok = false;
};

}  // namespace

std::vector<std::string> search(const std::string& text, const std::string& pattern) {
    Pattern re(pattern);
    std::vector<regmatch_t> groups;
    std::vector<std::string> out;
    if (!re.find(text, 0, groups))
        return out;
    // A group that took no part has offset -1 and becomes an empty string, so indexes stay
    // aligned: "(a)|(b)" on "b" gives "b", "", "b".
    for (const regmatch_t& g : groups)
        out.push_back(g.rm_so < 0 ? ""
                                  : text.substr(static_cast<size_t>(g.rm_so),
                                                static_cast<size_t>(g.rm_eo - g.rm_so)));
    return out;
}

bool anyLine(const std::string& text, const std::string& pattern) {
    Pattern re(pattern);
    std::vector<regmatch_t> groups;
    for (const std::string& line : daemonLines(text))
        if (re.find(line, 0, groups))
            return true;
    return false;
}

int countMatches(const std::string& text, const std::string& pattern) {
    Pattern re(pattern);
    std::vector<regmatch_t> groups;
    int count = 0;
    // Match offsets are relative to `from`. For "ab" in "abab" it goes 0, 2, 4 and the count is 2.
    // Moving on by at least 1 keeps an empty match from looping forever.
    for (size_t from = 0; from < text.size() && re.find(text, from, groups); ++count)
        from += static_cast<size_t>(std::max<regoff_t>(groups[0].rm_eo, 1));
    return count;
}

SimDir::SimDir() : state(tmp / "state") {}

std::map<std::string, std::string> SimDir::env() const {
    return {{"DRAVNEL_SIM_DIR", state},
            {"DRAVNEL_SIM_SPEED", "0"},
            {"MKISOFS", ""},
            {"DRAVNEL_SIM_MKISOFS", ""},
            {"LC_ALL", "C"}};
}

Merged SimDir::run(const std::string& tool, const std::vector<std::string>& args,
                   const std::string& input,
                   const std::map<std::string, std::string>& extraEnv) const {
    // The shell joins both streams and is then replaced by the tool, so the status is the tool's
    // own. The path arrives as $0 and the quoted "$@" keeps arguments with spaces whole.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", toolPath(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> environment = env();
    for (const auto& [name, value] : extraEnv)
        environment[name] = value;
    testsupport::RunResult r = testsupport::runProgram(argv, input, environment);
    return {r.status, r.out};
}

testsupport::RunResult SimDir::runSplit(const std::string& tool,
                                        const std::vector<std::string>& args,
                                        const std::string& input) const {
    std::vector<std::string> argv = {toolPath(tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProgram(argv, input, env());
}

std::string SimDir::ctl(const std::vector<std::string>& args) const {
    Merged r = run("drivesimctl", args);
    EXPECT_EQ(r.status, 0) << "drivesimctl failed: " << r.out;
    return r.out;
}

Child::Child(const SimDir& dir, const std::string& tool, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extraEnv) {
    int fds[2];
    // Without a pipe, pid and fd stay -1: running is false, wait returns -1 and readFor returns
    // nothing.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::string path = toolPath(tool);
    std::map<std::string, std::string> env = dir.env();
    for (const auto& [name, value] : extraEnv)
        env[name] = value;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    // The destructor does not run when a constructor throws, so both pipe ends are closed here.
    try {
        pid = testsupport::spawnProgram({argv, "", -1, fds[1], fds[1], env, {}});
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // While this process held the write end, reading would never reach end of file after the child
    // ends.
    close(fds[1]);
    fd = fds[0];
}

Child::~Child() {
    kill();
    if (fd >= 0)
        close(fd);
}

std::string Child::readFor(int milliseconds) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        // A timeout and a poll error both end the reading; what was collected so far is still
        // returned.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool Child::running() {
    if (pid <= 0 || reaped)
        return false;
    int status;
    // This collects the child and drops its status, so a later wait returns -1.
    if (waitpid(pid, &status, WNOHANG) == pid) {
        reaped = true;
        return false;
    }
    return true;
}

bool Child::endsWithin(int milliseconds) {
    // For 20 ms the child is checked at 0, 10 and 20.
    for (int waited = 0; waited <= milliseconds; waited += 10) {
        if (!running())
            return true;
        usleep(10000);
    }
    return false;
}

// Blocks without a limit; use endsWithin first for a tool that may hang.
int Child::wait() {
    if (pid <= 0 || reaped)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    reaped = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::kill() {
    // Once collected, the pid may belong to another process, so it is not signalled again.
    if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        reaped = true;
    }
}

}  // namespace simtest
