// Whether the outside programs the daemon runs are present, runnable with
// the rights they need and of a usable version and build, and whether the
// writers' device nodes can be used. Each check passes (recording a version
// text or a detected option in the configuration) or throws an Exception
// whose errorPage is a help page path or an HTML hint.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/Process.h"

class Config;

class ToolChecks {
public:
    // Flags of checkTool.
    static constexpr int kInternalCopy = 1;  // the daemon's own copy must be readable
    static constexpr int kRunAsRoot = 4;     // the program must run as root

    explicit ToolChecks(Config& config);

    // The tool's program exists (and, outside simulation, the internal copy
    // is readable and the program runs as root, as `flags` ask).
    void checkTool(const char* tool, int flags);
    // The program at `path` runs as root through its set-user-id bit, or the
    // daemon is root itself.
    void checkRunAsRoot(const std::string& path);
    // cdrecord's version is recorded; a DVD-patched build is refused unless
    // tryPatchedCdrecord is on.
    void checkCdrecord();
    // The tool's program file is not a resmgr-patched build.
    void checkForResMgrPatch(const char* tool);
    // Sets the file values of gracetime and cdrecordWantsTAO from what
    // "cdrecord -help" offers. Never throws.
    void checkCdrecordOptions();
    // mkisofs's version and whether it handles UTF-8 names.
    void testMkisofs();
    // growisofs is at least 5.10; its version becomes the DVD tools version.
    void checkGrowisofs();
    // The audio decoders run; their versions are recorded.
    void checkMpg123();
    void checkOgg123();
    void checkSox();
    // Outside simulation, every writer's device node exists and, after
    // DvlrootGate prepared it, is readable and writable for the daemon.
    void checkRawDevices();
    // Gives the daemon back the use of a writer's device node whose owner
    // changed. Never throws.
    void prepareDevice(int writer);

    // The commands of the checks, one per job (not started).
    std::unique_ptr<Process> versionCommand(const char* tool) const;  // toolPath, "-version"
    std::unique_ptr<Process> cdrecordHelpCommand() const;
    std::unique_ptr<Process> mpg123Command() const;
    std::unique_ptr<Process> ogg123Command() const;
    std::unique_ptr<Process> soxCommand() const;

private:
    // The lines of an audio decoder's run; throws "Cannot run <tool> (<path>)"
    // when it prints nothing.
    std::vector<std::string> audioToolLines(const char* tool, std::unique_ptr<Process> command);
    void runPrepareDevice(const std::string& node);
    bool usableByDaemon(const std::string& node) const;

    Config& config;
};
