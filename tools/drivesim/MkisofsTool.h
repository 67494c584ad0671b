// The mkisofs front end: runs the real image builder ($DRAVNEL_SIM_MKISOFS,
// else genisoimage or mkisofs found on PATH) with the given options, after
// replacing the drive address in "-M 0,0,0" (the previous session to merge)
// by the simulated drive's device node file, which the builder can read.
#pragma once

#include <string>
#include <vector>

namespace drivesim {

class MkisofsTool {
public:
    int run(const std::vector<std::string>& args) const;
    // The real image builder's path; empty when none is found. Never this
    // program itself.
    static std::string realBuilder();
};

}  // namespace drivesim
