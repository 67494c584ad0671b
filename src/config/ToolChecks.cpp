/*
 * Examines the outside programs and device nodes the daemon depends on and stores what it learns
 * in the shared `config`. A version check builds a Process with one of the command methods, lets
 * ToolRunner run it to the end of its output, and hands the lines to CdrecordOutput or
 * ToolVersions for parsing. Failures leave as heap-allocated Exceptions thrown by pointer, so the
 * catcher has to free them; checkCdrecordOptions and prepareDevice catch them here and only log
 * the message. The `simulation` setting skips the tests of file rights, raw devices and cdrecord's
 * program file, while the version queries still run.
 */
#include "config/ToolChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "config/CdrecordOutput.h"
#include "config/Config.h"
#include "config/ProcessIdentity.h"
#include "config/RootGate.h"
#include "config/ToolRunner.h"
#include "config/ToolVersions.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Log.h"

namespace {

// Turns "/dev/sg0//" into "/dev/sg0" but leaves "/" alone. A trailing slash makes the system
// resolve the path as a directory, so a lookup of an ordinary file or device node would fail with
// it.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// AT_EACCESS tests the effective user and group, the ones an open() would be judged by; plain
// access() would use the real ones.
bool readable(const std::string& path) {
    return faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0;
}

[[noreturn]] void fail(const std::string& message, const std::string& help) {
    throw new Exception(String::tmp.append(message), String::tmp.append(help));
}

std::string errorPage(const std::string& tool) {
    return "/config/error/" + tool + ".html";
}

}  // namespace

ToolChecks::ToolChecks(Config& config) : config(config) {}

std::unique_ptr<Process> ToolChecks::versionCommand(const char* tool) const {
    auto process = std::make_unique<Process>(config.toolPath(tool).cstr());
    process->addArg("-version");
    return process;
}

std::unique_ptr<Process> ToolChecks::cdrecordHelpCommand() const {
    auto process = std::make_unique<Process>(config.toolPath("cdrecord").cstr());
    process->addArg("-help");
    return process;
}

std::unique_ptr<Process> ToolChecks::mpg123Command() const {
    auto process = std::make_unique<Process>(config.getActiveValue("mpg123Path").cstr());
    process->addArg("--longhelp");
    return process;
}

std::unique_ptr<Process> ToolChecks::ogg123Command() const {
    auto process = std::make_unique<Process>(config.getActiveValue("ogg123Path").cstr());
    process->addArg("--version");
    return process;
}

std::unique_ptr<Process> ToolChecks::soxCommand() const {
    auto process = std::make_unique<Process>(config.getActiveValue("soxPath").cstr());
    process->addArg("-h");
    return process;
}

void ToolChecks::checkTool(const char* tool, int flags) {
    const bool simulation = config.getActiveBoolean("simulation");
    const std::string name = tool;
    // The key is derived from the tool's name: "cdrecord" is looked up as "cdrecordInternalPath".
    if (!simulation && (flags & kInternalCopy)) {
        const std::string internal = config.getActiveValue((name + "InternalPath").c_str()).str();
        if (!readable(internal))
            fail("Cannot read the required tool " + internal, errorPage(name));
    }
    const std::string path = withoutTrailingSlashes(config.toolPath(tool).str());
    if (!File::exists(path))
        fail("The tool " + name + " (" + path + ") does not exist", "/config/tools.html#" + name);
    // Either flag leads to the root check, so kInternalCopy alone also demands that the configured
    // program can run as root.
    if (!simulation && (flags & (kInternalCopy | kRunAsRoot)))
        checkRunAsRoot(path);
    Log::instance().logf(2, "%s = %s", tool, path.c_str());
}

// stat() follows symbolic links, so the owner and mode judged are those of the real program. The
// file has to be found even when the daemon is root and the mode bits no longer matter.
void ToolChecks::checkRunAsRoot(const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        throw new Exception(String::tmp.append("Cannot find ")->append(path));
    if (ProcessIdentity::runsAsRoot())
        return;
    // Needs root as owner, the set-user-id bit, and an execute bit that applies to the daemon.
    // Mode 4750 passes only if the file's group is the configured one, 4755 passes with any group,
    // and 4700 fails because neither execute bit is set.
    const bool setUidRoot = status.st_uid == 0 && (status.st_mode & S_ISUID);
    const bool groupMayRun =
        (status.st_mode & S_IXGRP) && status.st_gid == static_cast<gid_t>(config.groupId);
    const bool othersMayRun = status.st_mode & S_IXOTH;
    if (setUidRoot && (groupMayRun || othersMayRun))
        return;
    const std::string group = config.groupName.str();
    // The hint puts chown before chmod because changing the owner of a program clears its
    // set-user-id bit, which 4750 then sets.
    fail("Cannot run " + path + " as root", "Try\n<ul>\n<li>run<br>[chown root." + group + " " +
                                                path + "<br>\nchmod 4750 " + path + "]</li></ul>");
}

// The exit status is tested last, so missing output, an unreadable version or a refused build is
// reported with its own message first. The version is recorded before those later tests and stays
// in `config` even if one of them throws.
void ToolChecks::checkCdrecord() {
    std::vector<std::string> lines;
    const int result = ToolRunner::run(*versionCommand("cdrecord"), lines);
    if (lines.empty())
        throw new Exception("Cannot run cdrecord");
    auto version = CdrecordOutput::parseVersionLine(lines.front().c_str());
    if (!version)
        throw new Exception("Cannot get version of cdrecord");
    config.cdrecordVersion = version->text();
    // The status pages name the real program behind a compatibility banner.
    if (auto real = ToolVersions::realProgram(lines))
        config.cdrecordVersion = *real;
    Log::instance().log(3, lines.front());
    if (!config.getActiveBoolean("simulation"))
        checkForResMgrPatch("cdrecord");
    // Judged by the parsed first line, not by the real program's name that may have replaced the
    // recorded version.
    if (!config.getActiveBoolean("tryPatchedCdrecord") && version->patchedForDvd())
        fail("no original cdrecord", "/config/error/noOriginalCdrecord.html");
    if (result != 0)
        throw new Exception("Error running \"cdrecord -version\"");
}

void ToolChecks::checkForResMgrPatch(const char* tool) {
    const std::string path = config.toolPath(tool).str();
    Log::instance().logf(3, "Config::checkForResMgrPatch %s", path.c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail(std::string("Cannot read ") + tool + " (" + path + ")", errorPage(tool));
    // The whole program file is read as bytes. A std::string keeps embedded zero bytes, so the
    // search runs past them to the end of the file, and one occurrence of "resmgr" anywhere is
    // enough to refuse the tool.
    const std::string program((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    if (program.find("resmgr") != std::string::npos)
        fail(std::string(tool) + " with resmgr patch", "/config/error/resmgrPatch.html");
}

// The exit status is ignored, since only the printed option list counts. An option that is not
// offered leaves its file value as it was; nothing is reset here.
void ToolChecks::checkCdrecordOptions() {
    try {
        CdrecordOutput::HelpOptions options;
        ToolRunner::run(*cdrecordHelpCommand(), [&options](const char* line) {
            CdrecordOutput::addHelpLine(line, options);
        });
        if (options.gracetime)
            config.item(config.itemIndex("gracetime")).fileValue = Integer(2);
        if (options.tao)
            config.item(config.itemIndex("cdrecordWantsTAO")).fileValue = Boolean(true);
    } catch (Exception* e) {
        // Takes ownership of the thrown pointer so that it is freed after logging.
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(2, "Config::checkCdrecordOptions(): %s", e->message.cstr());
    }
}

// Every line is kept, warnings included, because realProgram searches the whole output for its
// banner, while the version comes from the first line that is no resource file warning.
void ToolChecks::testMkisofs() {
    std::optional<std::string> versionLine;
    std::vector<std::string> lines;
    const int result = ToolRunner::run(*versionCommand("mkisofs"), [&](const char* line) {
        lines.push_back(line);
        // Warnings about the resource file come before the version.
        if (!versionLine && !ToolVersions::isMkisofsrcWarning(line))
            versionLine = line;
    });
    if (!versionLine)
        throw new Exception("Cannot run mkisofs");
    if (result != 0)
        throw new Exception("Error running mkisofs -version");
    Log::instance().logf(3, "Config::testMkisofs(): %s", versionLine->c_str());
    auto version = ToolVersions::parseMkisofsLine(versionLine->c_str());
    if (!version)
        throw new Exception("Cannot get the version of mkisofs");
    config.mkisofsWithUTF8 = version->withUtf8;
    config.mkisofsVersion = version->text;
    // Replaces only the name and version text; the UTF-8 flag still comes from the version line.
    if (auto real = ToolVersions::realProgram(lines))
        config.mkisofsVersion = *real;
}

void ToolChecks::checkGrowisofs() {
    static const char* const kHelp = "/config/error/dvd+rw-tools.html";
    std::vector<std::string> lines;
    ToolRunner::run(*versionCommand("growisofs"), lines);
    if (lines.empty())
        fail("Cannot run growisofs (" + config.getActiveValue("growisofsPath").str() + ")", kHelp);
    // Major and minor are compared as whole numbers: 5.9 is too old because 9 is less than 10,
    // while 5.10 and 5.21 pass.
    ToolVersions::Growisofs version = ToolVersions::parseGrowisofsLine(lines.front().c_str());
    if (version.verdict == ToolVersions::Growisofs::Unexpected)
        fail("Unexpected output of \"growisofs -version\"", kHelp);
    if (version.verdict == ToolVersions::Growisofs::TooOld)
        fail("growisofs " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                 " is to old",
             kHelp);
    config.dvdToolsVersion = version.text;
}

// Success is judged by output alone, and the exit status is dropped. The path is copied first for
// the error message, and the process is destroyed on return because this method owns it.
std::vector<std::string> ToolChecks::audioToolLines(const char* tool,
                                                    std::unique_ptr<Process> command) {
    const std::string path = command->program();
    std::vector<std::string> lines;
    ToolRunner::run(*command, lines);
    if (lines.empty())
        fail(std::string("Cannot run ") + tool + " (" + path + ")", errorPage(tool));
    return lines;
}

// The last line that yields a version wins, and "Version 0.59r (1999/Jun/15)" gives "0.59r". If no
// line yields one, the check still passes and the recorded value is unchanged; the ogg123 and sox
// checks work the same way.
void ToolChecks::checkMpg123() {
    for (const std::string& line : audioToolLines("mpg123", mpg123Command())) {
        if (auto version = ToolVersions::mpg123Version(line.c_str()))
            config.mpg123Version = *version;
    }
}

// The parser drops the first word and keeps the text up to a colon, so "ogg123 from vorbis-tools
// 1.4.2" is recorded as "from vorbis-tools 1.4.2".
void ToolChecks::checkOgg123() {
    for (const std::string& line : audioToolLines("ogg123", ogg123Command())) {
        if (auto version = ToolVersions::ogg123Version(line.c_str()))
            config.ogg123Version = *version;
    }
}

void ToolChecks::checkSox() {
    for (const std::string& line : audioToolLines("sox", soxCommand())) {
        if (auto version = ToolVersions::soxVersion(line.c_str()))
            config.soxVersion = *version;
    }
}

bool ToolChecks::usableByDaemon(const std::string& node) const {
    return faccessat(AT_FDCWD, node.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}

// The helper's result is not evaluated, only its output is logged; checkRawDevices finds out
// whether it worked by testing the node afterwards.
void ToolChecks::runPrepareDevice(const std::string& node) {
    auto gate =
        RootGate::prepareDevice(config.getActiveValue("rootGatePath").str(), node, config.userId);
    ToolRunner::run(*gate, [](const char* line) { Log::instance().log(5, line); });
}

// Stops at the first writer that fails, so the nodes of later writers are then not prepared. The
// helper runs for each node reached, even one that is already usable.
void ToolChecks::checkRawDevices() {
    if (config.getActiveBoolean("simulation"))
        return;
    for (int i = 0; i < config.writers.count; ++i) {
        const std::string node = withoutTrailingSlashes(config.writers[i].rawDevice.str());
        if (!File::exists(node))
            throw new Exception(
                String::tmp.append("The raw device ")->append(node)->append(" does not exist!"));
        runPrepareDevice(node);
        if (!usableByDaemon(node)) {
            const std::string user = config.userName.str();
            fail("Cannot read and/or write the raw device " + node + "!",
                 "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>"
                 "$ chown " +
                     user + " " + node + "\n$ chmod u+rw " + node + "</pre></td></tr></table>");
        }
    }
}

// `writer` must be a valid index into `config.writers`. The helper is started only when the node
// exists but cannot be both read and written, and a failure to start it ends up in the log instead
// of reaching the caller.
void ToolChecks::prepareDevice(int writer) {
    try {
        const std::string node = config.writers[writer].rawDevice.str();
        if (usableByDaemon(node) || config.getActiveBoolean("simulation"))
            return;
        Log& log = Log::instance();
        log.logf(3, "Owner of %s changed", node.c_str());
        if (!File::exists(node)) {
            log.logf(1, "FIXME: %s does not exist", node.c_str());
            return;
        }
        runPrepareDevice(node);
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(1, "prepareDevice: %s", e->message.cstr());
    }
}
