// Runs one short query of an outside tool to the end of its output: the
// command line logged, standard error joined to standard output, no input.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/Process.h"

class ToolRunner {
public:
    // Starts `process`, hands every output line to `onLine` and returns the
    // tool's result (128 when it cannot be executed). Throws only when the
    // child cannot be started; a child left behind by a throwing `onLine`
    // is killed by the Process.
    static int run(Process& process, const std::function<void(const char* line)>& onLine);
    // The same, keeping the lines.
    static int run(Process& process, std::vector<std::string>& lines);
};
