/*
 * Hands the command line over to a real image builder. The builder is looked up first, then drive
 * addresses in the arguments are replaced, and finally execv puts the builder in place of this
 * process. After a successful execv nothing here runs again, so the exit status is the builder's
 * own.
 */
#include "MkisofsTool.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Console.h"
#include "DriveStore.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace drivesim {

namespace {

std::string selfPath() {
    std::error_code ec;
    return fs::canonical("/proc/self/exe", ec).string();
}

// Both paths are compared with symbolic links resolved, so a link named mkisofs that leads back to
// this program is skipped instead of being started again and again.
bool isOtherExecutable(const std::string& path, const std::string& self) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    return !ec && access(path.c_str(), X_OK) == 0 && real.string() != self;
}

}  // namespace

std::string MkisofsTool::realBuilder() {
    std::string self = selfPath();
    const char* configured = getenv("DRAVNEL_SIM_MKISOFS");
    // An unusable configured builder yields an empty result; PATH is not searched as a fallback.
    if (configured && *configured)
        return isOtherExecutable(configured, self) ? configured : "";
    const char* path = getenv("PATH");
    // The name is the outer loop, so genisoimage in the last directory still wins over mkisofs in
    // the first.
    for (const char* name : {"genisoimage", "mkisofs"}) {
        for (const std::string& dir : split(path ? path : "/usr/bin:/bin", ':')) {
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (isOtherExecutable(candidate, self))
                return candidate;
        }
    }
    return "";
}

int MkisofsTool::run(const std::vector<std::string>& rawArgs) const {
    std::string builder = realBuilder();
    if (builder.empty()) {
        Console::err(
            "mkisofs: no image builder found; install genisoimage or set DRAVNEL_SIM_MKISOFS\n");
        return 127;
    }
    std::vector<std::string> args = rawArgs;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "-M" && args[i] != "-prev-session")
            continue;
        try {
            DriveStore store;
            if (auto name = store.findByDevice(args[i + 1]);
                name && args[i + 1].find('/') == std::string::npos)
                args[i + 1] = store.load(*name).node;
        } catch (const std::exception&) {
            // no state directory: pass the argument on unchanged
        }
    }
    // The pointers lead into builder and args, which must not change before execv.
    std::vector<char*> argv;
    argv.push_back(builder.data());
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(builder.c_str(), argv.data());
    Console::err("mkisofs: cannot run " + builder + ": " + strerror(errno) + "\n");
    return 127;
}

}  // namespace drivesim
