// Recorded tool output for the parser tests: the lines of a fixture file
// under tests/fixtures, its "# " comment lines left out.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace discoverytest {

inline std::vector<std::string> fixtureLines(const std::string& name) {
    std::ifstream file(std::string(DRAVNEL_FIXTURES_DIR) + "/" + name);
    if (!file)
        throw std::runtime_error("missing fixture " + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("# ", 0) != 0)
            lines.push_back(line);
    }
    return lines;
}

}  // namespace discoverytest
