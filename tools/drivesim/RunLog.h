// The record of the tool runs on a drive set: the file "runs" in the state
// directory, one line per run of a drive tool, the name it was started under
// and its arguments, separated by tabs (a tab, line feed or backslash inside
// an argument written as \t, \n, \\). Tests read it to see exactly what a
// program such as the daemon passed to the tools.
#pragma once

#include <string>
#include <vector>

namespace drivesim {

class RunLog {
public:
    // A record that has grown to this size becomes "runs.1" (replacing the
    // one before) and a new one starts.
    static constexpr long kMaxBytes = 1024 * 1024;

    // `fileName` "feeding": the record of how each write was fed, one line per
    // write: the drive, the tool, then key=value figures (see FeedBuffer).
    explicit RunLog(const std::string& stateDirectory, const std::string& fileName = "runs")
        : path(stateDirectory + "/" + fileName) {}
    // Appends the line of one run with a single write, so runs of several
    // tools at once never mix their lines. A failure to write is ignored:
    // the record must not change what the tool does.
    void note(const std::string& program, const std::vector<std::string>& args) const;
    // The line note() writes.
    static std::string line(const std::string& program, const std::vector<std::string>& args);

private:
    std::string path;
};

}  // namespace drivesim
