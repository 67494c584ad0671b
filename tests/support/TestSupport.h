// Helpers shared by the test suites: a fresh directory per test, and running
// a program with given input, environment and arguments.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory below $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// What a child started by spawnProgram gets.
struct SpawnSetup {
    std::vector<std::string> argv;  // argv[0] is the path that is run
    std::string argv0;              // the program name the child sees; argv[0] when empty
    // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null.
    int input = -1, output = -1, errors = -1;
    // Added to (or, with an empty value, removed from) this process's environment.
    std::map<std::string, std::string> env;
    // Runs in the child once its descriptors are in place, just before the
    // exec; false ends the child with 126. It must do only what is safe
    // between fork and exec (system calls, no allocation).
    std::function<bool()> inChild;
};

// Forks and runs `setup`; the child keeps no other descriptor of the test's
// that is marked close-on-exec. Returns the child's pid (the caller waits for
// it); throws when the fork fails. An exec that fails ends the child with 127.
int spawnProgram(const SpawnSetup& setup);

// Runs argv[0] (a path) with the arguments, feeding `input` on standard input.
// `env` entries are added to (or, with an empty value, removed from) the
// environment. argv0 overrides the program name the child sees.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::map<std::string, std::string>& env = {},
                     const std::string& argv0 = "");

// A TCP connection to `port` on the loopback address: its descriptor, or -1.
int connectToLoopback(int port);
// Everything the peer of `fd` sends until it closes (or stays silent for
// `silenceMs`).
std::string readUntilClosed(int fd, int silenceMs = 15000);
// Sends `request` to `port` on the loopback address and returns everything
// the server sent until it closed; "" without a connection.
std::string httpExchange(int port, const std::string& request);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool fileExists(const std::string& path);
// Waits until the file at `path` exists and contains `needle`; false when the
// time runs out first.
bool waitForFileText(const std::string& path, const std::string& needle, int timeoutMs = 10000);

// Runs `check` with the identity of user and group nobody, in a child process
// when the suite runs as root, so that a test of refused access means the same
// there as for an ordinary user. `dirs` are opened for everyone first, so that
// only the modes the test set decide. Returns what `check` returned (a text
// of what it saw, for the test to compare), or how the child failed.
std::string runUnprivileged(const std::function<std::string()>& check,
                            const std::vector<std::string>& dirs);

// Makes `dir`/`name`, an ISO image made by the real genisoimage with Rock
// Ridge from a tree of a small text file (`readme`) and `bigSize` bytes of a
// fixed pattern, and returns its path. The status is checked with gtest.
std::string makeIsoImage(const std::string& dir, const std::string& name, const std::string& readme,
                         size_t bigSize);

// The first executable `name` on PATH, or "" when there is none.
std::string findProgram(const std::string& name);

// Path of a program built into the build tree's bin directory.
std::string binPath(const std::string& name);

}  // namespace testsupport
