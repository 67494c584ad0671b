// Running the drive simulator in tests: a fresh state directory per test,
// the simulator's names from the build tree, speed factor 0 (instant).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace simtest {

// Standard output and standard error in one stream, as the daemon reads them.
struct Merged {
    int status = -1;
    std::string out;
};

class SimDir {
public:
    SimDir();
    const std::string& root() const { return tmp.path(); }
    std::string path(const std::string& name) const { return tmp / name; }
    std::string node(const std::string& drive) const { return state + "/dev/" + drive; }
    std::string stateDir() const { return state; }
    std::map<std::string, std::string> env() const;

    // Runs the simulator under the name `tool`.
    Merged run(const std::string& tool, const std::vector<std::string>& args,
               const std::string& input = "",
               const std::map<std::string, std::string>& extraEnv = {}) const;
    testsupport::RunResult runSplit(const std::string& tool, const std::vector<std::string>& args,
                                    const std::string& input = "") const;
    // drivesimctl; fails the test when it does not succeed.
    std::string ctl(const std::vector<std::string>& args) const;

private:
    testsupport::TempDir tmp;
    std::string state;
};

// A simulator run that is watched while it runs (for a tool that hangs).
class Child {
public:
    Child(const SimDir& dir, const std::string& tool, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& extraEnv = {});
    pid_t id() const { return pid; }
    // Waits for the end; the exit status, or 128 + the signal.
    int wait();
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Output read within `milliseconds`, or until the child ends.
    std::string readFor(int milliseconds);
    bool running();
    // Whether the child ends within `milliseconds`.
    bool endsWithin(int milliseconds);
    void kill();

private:
    pid_t pid = -1;
    int fd = -1;
    bool reaped = false;
};

std::string toolPath(const std::string& name);
bool onPath(const std::string& program);
// The lines the daemon's line reader returns for `text`: LF, CR and CR LF end
// a line; every backspace redraw returns the line as it stood before it.
std::vector<std::string> daemonLines(const std::string& text);
// Whether a line of `text` (as daemonLines splits it) matches `pattern`.
bool anyLine(const std::string& text, const std::string& pattern);
// The first match of the POSIX extended regular expression `pattern` in
// `text` ("^" and "$" match at line ends): the whole match and its groups;
// empty when there is none. (POSIX rather than std::regex: g++ 12 warns inside
// <regex> under the sanitizers.)
std::vector<std::string> search(const std::string& text, const std::string& pattern);
// Number of non-overlapping matches of `pattern` in `text`.
int countMatches(const std::string& text, const std::string& pattern);

}  // namespace simtest
