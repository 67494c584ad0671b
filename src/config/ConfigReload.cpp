// The configuration reload: the files read again and the machine checked,
// step by step, for what the daemon needs. The first failed check ends the
// reload and is recorded as the configuration error the web pages show.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/Config.h"
#include "config/ProcessIdentity.h"
#include "config/ToolChecks.h"
#include "config/ToolRunner.h"
#include "config/TreeAccess.h"
#include "config/WriterDiscovery.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Process.h"

namespace {

// Ends the current check by throwing a pointer, which the catcher must delete; reload() does so.
// The help is either the path of a help page or a piece of HTML, and may be left empty.
[[noreturn]] void fail(const std::string& message, const std::string& help = "") {
    throw new Exception(String::tmp.append(message), String::tmp.append(help));
}

// Runs a program only for the record: its output goes to the main log.
void logOutputOf(const std::string& program, std::initializer_list<const char*> args) {
    Process process(program.c_str());
    // The fixed "%s" passes the argument as data, so a percent sign in it is not read as a format.
    for (const char* arg : args)
        process.addArg("%s", arg);
    process.setLogFile(nullptr);
    // The callback ignores the lines it gets, since nothing here depends on the output.
    ToolRunner::run(process, [](const char*) {});
}

// The "Try one of" hint of a tree the daemon's user cannot use.
std::string treeHint(const char* item, const std::string& user, const std::string& path) {
    // Builds HTML for the error page: a link to the directory settings named after the item, and
    // the chown command with the user and path filled in.
    return std::string("Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">") +
           item + "</a></li>\n<li>run<br>[chown " + user + " " + path + " -R]</li></ul>";
}

}  // namespace

// Goes from cheap checks to costly ones: read the files, compare the ids, look for directories and
// programs, then test file access, and only then run the tools and search for writers. Each failed
// check throws, which skips the remaining steps. A caught Exception does not leave this method, so
// a caller learns of the failure from the recorded error and not from a return value.
void Config::reload() {
    Log& log = Log::instance();
    log.log(1, "Config::reload() started");
    {
        std::lock_guard<std::mutex> guard(errorLock);
        // Clears a failure of an earlier reload, recorded at level 100, and messages that contain
        // "pending"; other messages of level 99 or less stay. The block ends here so that the lock
        // is not held during the long checks.
        if (errorLevel > 99 || errorText.indexOf("pending") >= 0) {
            errorText = "";
            errorHelp = "";
            errorLevel = 0;
        }
    }
    try {
        ToolChecks checks(*this);

        // The machine and the tools, for the log only.
        logOutputOf("/bin/uname", {"-a"});
        logOutputOf("/bin/rpm", {"-q", "Lumacast"});
        // These two paths are looked up before the files are read again, so they are the ones in
        // force before this reload.
        logOutputOf(getActiveValue("cdrecordInternalPath").str(), {"-version"});
        logOutputOf(getActiveValue("mkisofsInternalPath").str(), {"-version"});

        // The file beside the configuration is tried before the system's own. An empty result
        // means that neither could be loaded, which is logged but does not end the reload.
        const std::string mimeFile = joinPath(configDir.str(), "mime.types");
        if (mimeTable.loadFirst({mimeFile, MimeTable::systemFile()}).empty())
            log.logf(2, "Cannot open %s or %s", mimeFile.c_str(), MimeTable::systemFile().c_str());

        // A configuration file that cannot be read or made ends the reload as
        // its configuration error: the values in force are not what it says.
        readConfigFiles();
        for (int i = 0; i < itemCount(); ++i) {
            const ConfigItem& entry = item(i);
            log.logf(5, "\"%s\" \"%s\"", entry.name.cstr(),
                     ConfigItem::plainText(entry.activeValue).c_str());
        }

        // Compared only after the files are read, because they can name another user or group than
        // the one the process runs as. A mismatch in either id ends the reload, and the help asks
        // for a restart as root.
        const uid_t euid = ProcessIdentity::effectiveUserId();
        if (euid != static_cast<uid_t>(userId) ||
            ProcessIdentity::effectiveGroupId() != static_cast<gid_t>(groupId))
            fail("Cannot set user \"" + userName.str() + "\" and group \"" + groupName.str() + "\"",
                 "Restart Dravnel as root by [/etc/init.d/Dravnel restart]");
        log.logf(5, "Config::reload(): geteuid() = %d", static_cast<int>(euid));

        // Only existence is tested here; whether the user may use these trees is checked further
        // down.
        for (const char* dir : {"logDir", "projectsDir", "spoolDir"}) {
            const std::string path = getActiveValue(dir).str();
            if (!File::exists(path))
                fail(std::string(dir) + " " + path + " does not exist");
            log.logf(5, "Config::reload(): %s = %s", dir, path.c_str());
        }

        // Optional programs are looked for only when their feature is on, so a missing one does no
        // harm while it is off. cdrecord and mkisofs are required in every case.
        if (getActiveBoolean("cdrdao"))
            checks.checkTool("cdrdao", 3);
        checks.checkTool("cdrecord", 3);
        if (getActiveBoolean("DVDSupport")) {
            checks.checkTool("dvd+rw-format", 2);
            checks.checkTool("dvd+rw-mediainfo", 0);
            checks.checkTool("growisofs", 2);
            checks.checkGrowisofs();
        }
        checks.checkTool("mkisofs", 1);

        if (getActiveBoolean("simulation")) {
            const std::string mkisofs = getActiveValue("mkisofsInternalPath").str();
            if (access(mkisofs.c_str(), R_OK) != 0)
                fail("Cannot read the required tool " + mkisofs, "/config/error/mkisofs.html");
        }

        // Kept for the second audio block below: here the programs are looked up, there they are
        // examined more closely.
        const bool audio = getActiveBoolean("audioCDSupport");
        if (audio) {
            if (getActiveBoolean("MP3decoding"))
                checks.checkTool("mpg123", 0);
            if (getActiveBoolean("oggDecoding"))
                checks.checkTool("ogg123", 0);
            checks.checkTool("sox", 0);
        }

        checks.checkTool("setScheduler", 4);
        // Zero or a negative value means no comparison, and then the program is not needed.
        if (getActiveInt("verify") > 0)
            checks.checkTool("verify", 6);

        // Called here before the tools are tested and once more at the end, after checks that can
        // set items themselves, such as cdrecordWantsTAO.
        activate();

        // File permissions do not hold root back, so these tests would say nothing about a process
        // that runs as root.
        if (!ProcessIdentity::runsAsRoot()) {
            TreeAccess::checkFileAccess(*this, "accounts", accountsFile.str());
            TreeAccess::checkFileAccess(*this, "config", configFile.str());
            TreeAccess::checkFileAccess(*this, "password", passwordFile.str());

            const std::string user = userName.str();
            for (const char* dir : {"logDir", "projectsDir"}) {
                const std::string path = getActiveValue(dir).str();
                if (TreeAccess::checkTreeAccess(path, static_cast<uid_t>(userId),
                                                static_cast<gid_t>(groupId), 1024) != 0)
                    fail(std::string(dir) + " " + path +
                             " or a file below it is not read and/or writable by the user \"" +
                             user + "\"",
                         treeHint(dir, user, path));
            }
            // The spool is held to a stricter rule than the two directories above: its files must
            // belong to the user, not merely be readable and writable.
            const std::string spool = getActiveValue("spoolDir").str();
            if (TreeAccess::checkTreeOwner(spool, static_cast<uid_t>(userId), 0) != 0)
                fail("spoolDir " + spool + " or a file below it is not owned by the user \"" +
                         user + "\"",
                     treeHint("spoolDir", user, spool));
        }

        testMkisofs();
        checks.checkCdrecord();
        checks.checkCdrecordOptions();
        // A failed discovery leaves no drive of the last reload behind.
        writers = WriterTable();
        WriterDiscovery discovery(*this);
        // The new table is filled in a local variable, one writer at a time, and stored only when
        // every inquiry is through. If one throws, the member stays empty instead of holding
        // half-described drives.
        WriterTable found = discovery.discoverWriters();
        for (int i = 0; i < found.count; ++i)
            discovery.inquireWriter(found, i);
        // Stored before checkRawDevices(), which is handed no table.
        writers = found;
        checks.checkRawDevices();

        if (audio) {
            if (getActiveBoolean("MP3decoding"))
                checks.checkMpg123();
            if (getActiveBoolean("oggDecoding")) {
                checks.checkOgg123();
                // Matches release candidates such as "1.0rc3" anywhere in the version text; a
                // plain "1.0" passes.
                if (ogg123Version.indexOf("1.0rc") >= 0)
                    fail("ogg123 " + ogg123Version.str() + " does not work with Lumacast. Get 1.0!",
                         "/config/error/ogg123.html");
            }
            checks.checkSox();
        }

        activate();
        // Reached only when every check has passed; a failed one skips this step and the second
        // activate().
        resetEditorValues();
    } catch (Exception* e) {
        // Takes over the thrown object, so it is deleted once its message has been logged and
        // recorded.
        std::unique_ptr<Exception> owned(e);
        log.logf(1, "reload(): %s", e->message.cstr());
        // Level 100 lies above the limit of 99 tested at the start, so the next reload clears this
        // error before it checks again.
        setError(100, e->message, e->errorPage);
    }
}

// Runs this one test with a ToolChecks made for the call, so it can be used without a whole
// reload.
void Config::testMkisofs() {
    ToolChecks(*this).testMkisofs();
}

// Answers from the table that reload() loads, so a changed types file takes effect with the next
// reload.
std::string Config::mimeType(const char* fileName) const {
    return mimeTable.typeOf(fileName);
}
