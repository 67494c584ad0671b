// Helpers shared by the test suites: a fresh directory per test, and running
// a program with given input, environment and arguments.
#pragma once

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

// Runs argv[0] (a path) with the arguments, feeding `input` on standard input.
// `env` entries are added to (or, with an empty value, removed from) the
// environment. argv0 overrides the program name the child sees.
RunResult runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::map<std::string, std::string>& env = {},
                     const std::string& argv0 = "");

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool fileExists(const std::string& path);

// Path of a program built into the build tree's bin directory.
std::string binPath(const std::string& name);

}  // namespace testsupport
