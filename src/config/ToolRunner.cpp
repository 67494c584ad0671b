#include "config/ToolRunner.h"

int ToolRunner::run(Process& process, const std::function<void(const char* line)>& onLine) {
    process.logCommandLine();
    process.start(nullptr, false);
    // The queries read nothing: a tool that tries sees the end of its input.
    process.closeInput();
    while (const char* line = process.nextLine(0))
        onLine(line);
    return process.getResult();
}

int ToolRunner::run(Process& process, std::vector<std::string>& lines) {
    return run(process, [&lines](const char* line) { lines.emplace_back(line); });
}
