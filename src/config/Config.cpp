// Construction of the configuration, the item table and its lookups, the
// recorded error and the process-wide object.
#include "config/Config.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/WriterDiscovery.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/RandomText.h"

namespace {

// The published configuration. Replaced as a whole; readers copy the
// pointer under the lock (a leaf lock) and then read without one. Never
// destroyed: threads still serving connections may read it while the
// process ends.
std::mutex& publishedLock = *new std::mutex;
std::shared_ptr<const Config>& published = *new std::shared_ptr<const Config>;
// One reload at a time: each works on a copy of the one before it.
std::mutex& reloadLock = *new std::mutex;

std::string environment(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return value ? value : fallback;
}

// True when the first line of /proc/version names a 2.6 kernel.
bool kernel26() {
    FILE* file = fopen("/proc/version", "r");
    if (!file)
        return false;
    char line[1024];
    bool is26 = fgets(line, sizeof line, file) && strncmp(line, "Linux version 2.6.", 18) == 0;
    fclose(file);
    return is26;
}

}  // namespace

std::shared_ptr<const Config> Config::load(const std::string& file) {
    auto fresh = std::make_shared<Config>(file);
    fresh->loadFiles();
    publish(fresh);
    return fresh;
}

std::shared_ptr<const Config> Config::current() {
    std::lock_guard<std::mutex> guard(publishedLock);
    if (!published)
        published = std::make_shared<Config>("");
    return published;
}

void Config::publish(std::shared_ptr<const Config> config) {
    std::shared_ptr<const Config> previous;
    {
        std::lock_guard<std::mutex> guard(publishedLock);
        previous = std::move(published);
        published = std::move(config);
    }
    // `previous` is released here, outside the lock, when no reader holds it.
}

std::shared_ptr<const Config> Config::reloadPublished() {
    std::lock_guard<std::mutex> guard(reloadLock);
    std::shared_ptr<Config> fresh = current()->copy();
    fresh->reload();
    publish(fresh);
    return fresh;
}

std::unique_lock<std::mutex> Config::holdReloads() {
    return std::unique_lock<std::mutex>(reloadLock);
}

std::unique_ptr<Config> Config::copy() const {
    return std::unique_ptr<Config>(new Config(*this));
}

Config::Config(const Config& other)
    : mimeTable(other.mimeTable),
      cdrecordVersion(other.cdrecordVersion),
      dvdToolsVersion(other.dvdToolsVersion),
      mkisofsVersion(other.mkisofsVersion),
      mpg123Version(other.mpg123Version),
      ogg123Version(other.ogg123Version),
      soxVersion(other.soxVersion),
      configDir(other.configDir),
      configFile(other.configFile),
      accountsFile(other.accountsFile),
      greetingFile(other.greetingFile),
      noticeFile(other.noticeFile),
      passwordFile(other.passwordFile),
      writers(other.writers),
      mkisofsWithUTF8(other.mkisofsWithUTF8),
      debug(other.debug),
      logLevel(other.logLevel.load()),
      maxMBytesInSpoolDir(other.maxMBytesInSpoolDir.load()),
      maxMBytesPerSession(other.maxMBytesPerSession.load()),
      reservedMBytes(other.reservedMBytes.load()),
      supportForm(other.supportForm.load()),
      eMailOnError(other.eMailOnError),
      homeDir(other.homeDir),
      groupName(other.groupName),
      groupId(other.groupId),
      imageOnTheFly(other.imageOnTheFly),
      laser(other.laser),
      maxCopies(other.maxCopies),
      organization(other.organization),
      removeSessions(other.removeSessions),
      statusPortNo(other.statusPortNo),
      userName(other.userName),
      userId(other.userId),
      userUnknown(other.userUnknown),
      groupUnknown(other.groupUnknown),
      unknownUserName(other.unknownUserName),
      unknownGroupName(other.unknownGroupName),
      waitForCD(other.waitForCD),
      readingMainFile(other.readingMainFile),
      rootFileUnread(other.rootFileUnread) {
    {
        std::lock_guard<std::mutex> guard(other.errorLock);
        errorText = other.errorText;
        errorHelp = other.errorHelp;
        errorLevel = other.errorLevel.load();
    }
    items.reserve(kMaxItems);
    for (const auto& entry : other.items)
        items.push_back(std::make_unique<ConfigItem>(*entry));
}

Config::Config(const std::string& file) {
    setLocations(file);
    items.reserve(kMaxItems);
    createItems();
    lookUpIdentity();
}

Config::~Config() = default;

void Config::loadFiles() {
    try {
        try {
            readConfigFiles();
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            {
                std::lock_guard<std::mutex> guard(errorLock);
                if (errorLevel <= 99) {
                    errorText = e->message;
                    errorLevel = 100;
                }
            }
            // The log still needs the directory and level of the defaults.
            refreshCachedCopies();
        }
        storeNewPassword();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        printf("Config::load(): %s\n", e->message.cstr());
        fflush(stdout);
    }
}

void Config::setLocations(const std::string& file) {
    std::string dir = environment("CONFIGDIR", "/etc/Dravnel");
    std::string main = joinPath(dir, "config");
    if (const char* named = getenv("DravnelConfig")) {
        main = named;
        while (main.size() > 1 && main.back() == '/')
            main.pop_back();
        size_t slash = main.rfind('/');
        dir = (slash == std::string::npos || slash == 0) ? "/" : main.substr(0, slash);
    }
    if (!file.empty())
        main = file;
    configDir = dir;
    configFile = main;
    accountsFile = joinPath(dir, "accounts");
    greetingFile = joinPath(dir, "greeting");
    noticeFile = joinPath(dir, "waitForCD");
    passwordFile = joinPath(dir, "password");
}

std::string Config::joinPath(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string Config::toolDefaultPath(const char* variable, const char* fallbackBase,
                                    const char* program) {
    std::string path = joinPath(environment(variable, fallbackBase), program);
    if (strcmp(variable, "BINDIR") != 0 || File::exists(path))
        return path;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        std::string candidate = joinPath(dir, program);
        if (File::exists(candidate))
            return candidate;
    }
    return path;
}

void Config::addItem(const char* name, const ConfigItem::Value& value, const char* description) {
    insertItem(std::make_unique<ConfigItem>(name, value, description));
}

void Config::createItems() {
    auto bin = [](const char* program) {
        return String(toolDefaultPath("BINDIR", "/usr/bin", program));
    };
    // A simulation program not in the binary directory is the installed
    // drive simulator's, when there is one.
    auto simulator = [](const char* program) {
        std::string path = toolDefaultPath("BINDIR", "/usr/bin", program);
        if (File::exists(path))
            return String(path);
        for (const char* dir : {"/usr/libexec/Dravnel/sim", "/usr/local/libexec/Dravnel/sim"})
            if (File::exists(joinPath(dir, program)))
                return String(joinPath(dir, program));
        return String(path);
    };
    auto tools = [](const char* program) {
        return String(toolDefaultPath("TOOLSDIR", "/var/Dravnel/bin", program));
    };
    auto dir = [](const char* variable, const char* fallback) {
        return String(environment(variable, fallback));
    };
    using B = Boolean;
    using I = Integer;
    using T = String;
    addItem("anonymousUse", B(true), "Clients may work without logging in.");
    addItem("askForProjectInfo", B(false),
            "The client asks for the project's sender, addressee, label and contents, which the "
            "history and the status page then show.");
    addItem("ATAPIRawDeviceSupport", B(kernel26()),
            "Drives on the IDE bus are also addressed through their raw ATAPI device nodes. The "
            "default is on when the kernel is a Linux 2.6, off otherwise.");
    addItem("audioCDSupport", B(true), "Audio CDs can be written.");
    addItem("binDir", dir("BINDIR", "/usr/bin"),
            "The directory of the recording programs, offered to clients as the default program "
            "directory.");
    addItem("burnProof", B(false), "Kept for older configuration files; nothing reads it.");
    addItem("cdrdao", B(false), "Discs are copied with cdrdao instead of readcd and cdrecord.");
    addItem("cdrdaoArgs", T("--source-driver generic-mmc-raw --driver generic-mmc"),
            "Arguments that cdrdao gets when it reads or copies a disc.");
    addItem("cdrdaoInternalPath", tools("cdrdao"), "The daemon's own set-user-id copy of cdrdao.");
    addItem("cdrdaoPath", bin("cdrdao"), "The program cdrdao.");
    addItem("cdrdaoSimulationPath", simulator("cdrdao-dummy"),
            "The program that stands in for cdrdao with simulation on.");
    addItem("cdrecordArgs", T(""), "Further arguments for every writing run of cdrecord.");
    addItem("cdrecordInternalPath", tools("cdrecord"),
            "The daemon's own set-user-id copy of cdrecord, which it runs to write.");
    addItem("cdrecordPath", bin("cdrecord"), "The program cdrecord (on Debian: wodim).");
    addItem("cdrecordSimulationPath", simulator("cdrecord-dummy"),
            "The program that stands in for cdrecord with simulation on.");
    addItem("cdrecordWantsTAO", B(false),
            "cdrecord needs -tao to write track at once; found out at each reload.");
    addItem("copySupport", B(true), "Discs can be copied.");
    addItem("CSSFile", T("/default.css"), "The style sheet the web pages name.");
    addItem("debug", T(""), "Topics of debug output written to the log, separated by blanks.");
    addItem("defaultFilesDir", T(joinPath(configDir.str(), "default_files")),
            "Files in this directory are added to every disc image.");
    addItem("defaultSpeed", I(8), "Writing speed of data CDs when the client names none.");
    addItem("defaultSpeedAudio", I(4), "Writing speed of audio CDs when the client names none.");
    addItem("defaultSpeedCD-RW", I(4),
            "Writing speed of rewritable CDs when the client names none.");
    addItem("devices", T("auto"),
            "The writers: auto to find them on every reload, or a list of device names.");
    addItem("dvd+rw-formatPath", bin("dvd+rw-format"),
            "The program dvd+rw-format, which formats and blanks DVDs.");
    addItem("dvd+rw-formatSimulationPath", simulator("dvd+rw-format-dummy"),
            "The program that stands in for dvd+rw-format with simulation on.");
    addItem("dvd+rw-mediainfoPath", bin("dvd+rw-mediainfo"),
            "The program dvd+rw-mediainfo, which tells what DVD is in a drive.");
    addItem("DVDSupport", B(true), "DVDs can be written.");
    addItem("ejectOnDone", B(true), "A disc is ejected when its job is done.");
    addItem("ejectOnReservation", B(true),
            "A writer opens its tray when it is reserved for a job.");
    addItem("exportArchive", B(true), "Kept for older configuration files; nothing reads it.");
    addItem("exportDir", dir("EXPORTDIR", "/var/Dravnel/export"), "Where exported files are kept.");
    addItem("feature.calculateMD5", I(2),
            "Whether MD5 sums of the written files are made: 0 never, 1 when asked (off by "
            "default), 2 when asked (on by default), 3 always.");
    addItem(
        "gracetime", I(9),
        "Seconds cdrecord waits before it writes; set at each reload from what cdrecord accepts.");
    addItem("growisofsPath", bin("growisofs"), "The program growisofs, which writes DVDs.");
    addItem("growisofsSimulationPath", simulator("growisofs-dummy"),
            "The program that stands in for growisofs with simulation on.");
    addItem("historyLength", I(10), "How many recent jobs the status page shows.");
    addItem("httpDir", dir("HTTPDIR", "/var/Dravnel/http"), "The web documents the daemon serves.");
    addItem("importImageSupport", B(false), "Clients may read a disc into an image on the server.");
    addItem("logDir", dir("LOGDIR", "/var/log/Dravnel"),
            "The directory of the log, the tool logs and the history files.");
    addItem("logLevel", I(1),
            "How much the log holds: 1 only the most important lines, up to 5 every line.");
    addItem("logoURL", T("http://@SERVER@:@PORT@/penguin.png"),
            "The address of the logo on the web pages; @SERVER@ and @PORT@ stand for the server's "
            "name and port.");
    addItem("managedAccounts", B(false),
            "Only the administrator creates accounts; clients cannot create their own.");
    addItem("maxIdleMinutes", I(30),
            "A connection that sends nothing for this many minutes is closed; 0 keeps it open.");
    addItem("maxMBytesInSpoolDir", I(4000),
            "Megabytes that all sessions together may hold in the spool directory.");
    addItem("maxMBytesPerSession", I(800), "Megabytes one session may hold.");
    addItem("maxOpenConnections", I(10), "How many connections are served at once.");
    addItem("maxOpenSessions", I(3), "How many sessions may exist at once; auto means 3.");
    addItem("mkisofsArgs", T("-disable-deep-relocation"),
            "Further arguments for every run of mkisofs.");
    addItem("mkisofsInternalPath", tools("mkisofs"),
            "The daemon's own set-user-id copy of mkisofs, which it runs to build images.");
    addItem("mkisofsPath", bin("mkisofs"), "The program mkisofs (on Debian: genisoimage).");
    addItem("MP3decoding", B(false),
            "MP3 files are accepted as audio tracks and decoded with mpg123.");
    addItem("mpg123Args", T("-q -r 44100 -s --stereo -"),
            "Arguments of mpg123 when it decodes a track to standard output.");
    addItem("mpg123Path", bin("mpg123"), "The program mpg123.");
    addItem("ogg123Path", bin("ogg123"), "The program ogg123, which decodes Ogg Vorbis files.");
    addItem("oggDecoding", B(false),
            "Ogg Vorbis files are accepted as audio tracks and decoded with ogg123.");
    addItem("overburnSupport", B(false), "Clients may write beyond the nominal size of a disc.");
    addItem("overburnSupportArgs", T("-dao -overburn"),
            "Arguments that cdrecord gets for writing beyond the nominal size.");
    addItem("PAM", B(false),
            "Logins are checked with PAM (service PAM4Dravnel) through DvlrootGate instead of the "
            "accounts file.");
    addItem("password", T(""),
            "Kept for older configuration files: the administrator's password lives in the "
            "password file.");
    addItem("portNo", I(12411), "The TCP port of the command protocol and the web pages.");
    addItem("projectsDir", dir("PROJECTSDIR", "/var/Dravnel/projects"), "Where projects are kept.");
    addItem("readcdInternalPath", tools("readcd"), "The daemon's own set-user-id copy of readcd.");
    addItem("readcdPath", bin("readcd"), "The program readcd (on Debian: readom).");
    addItem("reservedMBytes", I(100),
            "Megabytes of the spool directory's file system that are kept free.");
    addItem("rootGatePath", bin("DvlrootGate"), "The privileged helper DvlrootGate.");
    addItem("saveImageAs", B(true), "Clients may have the image of a job saved on the server.");
    addItem("setSchedulerPath", bin("setScheduler"),
            "The helper that gives the image builder its scheduling policy.");
    addItem("showUsers", B(true), "The status page names who holds a writer.");
    addItem("simulation", B(false),
            "Drives and recording programs are simulated: the simulation programs run instead of "
            "the real ones.");
    addItem("soxPath", bin("sox"), "The program sox, which converts WAV files.");
    addItem("spoolDir", dir("SPOOLDIR", "/var/spool/Dravnel"),
            "Where sessions keep their uploaded files.");
    addItem("SSL", B(true),
            "Clients may talk TLS (DVLPS); the certificate comes from sslCertificateFile.");
    // The daemon's own certificate chain and key for TLS sessions when no
    // ssl.pem has been put into the configuration directory.
    addItem("sslCertificateFile", T(joinPath(configDir.str(), "Dravnel.pem")),
            "The certificate chain and key of TLS sessions, in one PEM file, when the "
            "configuration directory holds no ssl.pem.");
    addItem(
        "supportForm", B(true),
        "The support page offers the recent log lines, and lines up to level 5 are kept for it.");
    addItem("transferLimitMB", I(5000),
            "Megabytes of a disc image that the server sends to a client in one transfer.");
    addItem("tryPatchedCdrecord", B(false),
            "cdrecord is taken for one that writes DVDs too; on for wodim, which calls itself a "
            "DVD build of cdrecord.");
    addItem("useBurnFree", B(true), "Writing uses the drive's buffer underrun protection.");
    addItem("useUTF8", B(false), "File names are given to mkisofs as UTF-8.");
    addItem("verify", I(2),
            "Whether written discs are compared with their data: 0 never, 1 when asked (off by "
            "default), 2 when asked (on by default), 3 always.");
    addItem("verifyPath", bin("Dvlverify"), "The verify program Dvlverify.");
    addItem("verifySimulationPath", simulator("Dvlverify-dummy"),
            "The program that stands in for Dvlverify with simulation on.");
    addItem("SkivaraDir", T("Skivara"),
            "The directory of the client application under the web documents.");
    addItem("writeProtection", B(true),
            "Discs that carry a key are written only for clients that give it.");
}

// Resolves the default user and group; an account that does not exist
// falls back to id 0 and the name the system gives that id.
void Config::lookUpIdentity() {
    try {
        groupId = lookupGroupId(groupName.cstr());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        groupId = 0;
        groupUnknown = true;
        unknownGroupName = groupName;
        groupName = groupNameOf(0);
    }
    try {
        userId = lookupUserId(userName.cstr());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        userId = 0;
        userUnknown = true;
        unknownUserName = userName;
        userName = userNameOf(0);
    }
}

// Eight capital letters, each drawn uniformly from a cryptographically
// secure source, stored when no administrator password exists yet.
void Config::storeNewPassword() {
    if (readPassword())
        return;
    const std::string password =
        RandomText::capitalLetters(8, "Cannot generate a password: no random source");
    writePassword(String(password));
}

int Config::findItem(const char* name) const {
    int low = 0;
    int high = itemCount() - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = strcasecmp(items[static_cast<size_t>(middle)]->name.cstr(), name);
        if (order == 0)
            return middle;
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -1;
}

int Config::itemIndex(const char* name) const {
    int index = findItem(name);
    if (index < 0)
        throw new Exception(String::tmp.append(name)->append(" does not exist"));
    return index;
}

void Config::insertItem(std::unique_ptr<ConfigItem> item) {
    const char* name = item->name.cstr();
    auto position = items.begin();
    for (; position != items.end(); ++position) {
        int order = strcasecmp((*position)->name.cstr(), name);
        if (order == 0)
            throw new Exception(String::tmp.append(name)->append(" already exists"));
        if (order > 0)
            break;
    }
    if (itemCount() >= kMaxItems)
        throw new Exception("Too many configuration items: %s is not added", name);
    items.insert(position, std::move(item));
}

const ConfigItem& Config::lookUp(const char* name) const {
    return item(itemIndex(name));
}

const String& Config::getActiveValue(const char* name) const {
    const ConfigItem& found = lookUp(name);
    if (!found.isText())
        throw new Exception("invalid item in getActiveValue");
    return std::get<String>(found.activeValue);
}

bool Config::getActiveBoolean(const char* name) const {
    const ConfigItem& found = lookUp(name);
    if (!found.isBoolean())
        throw new Exception("invalid item in getActiveBoolean");
    return std::get<Boolean>(found.activeValue).value;
}

int Config::getActiveInt(const char* name) const {
    const ConfigItem& found = lookUp(name);
    if (!found.isInteger())
        throw new Exception("invalid item in getActiveInt");
    return std::get<Integer>(found.activeValue).value;
}

const String& Config::getDefaultValue(const char* name) const {
    const ConfigItem& found = lookUp(name);
    if (!found.isText())
        throw new Exception("invalid item in getDefaultValue");
    return std::get<String>(found.defaultValue);
}

bool Config::getEditorBoolean(const char* name) const {
    if (strcasecmp(name, "useUTF8") == 0) {
        Log::instance().logf(5, "mkisofsWithUTF8=%d", mkisofsWithUTF8 ? 1 : 0);
        return mkisofsWithUTF8;
    }
    const ConfigItem& found = lookUp(name);
    if (!found.isBoolean())
        throw new Exception("invalid item in getEditorBoolean");
    return std::get<Boolean>(found.editorValue).value;
}

const String& Config::toolPath(const char* tool) const {
    std::string name = tool;
    if (name == "mkisofs" || name == "readcd")
        return getActiveValue((name + "InternalPath").c_str());
    std::string simulation = name + "SimulationPath";
    if (getActiveBoolean("simulation") && findItem(simulation.c_str()) >= 0)
        return getActiveValue(simulation.c_str());
    if (name == "cdrdao" || name == "cdrecord")
        return getActiveValue((name + "InternalPath").c_str());
    return getActiveValue((name + "Path").c_str());
}

void Config::activate() {
    for (auto& entry : items)
        entry->activeValue = entry->fileValue;
    refreshCachedCopies();
}

void Config::refreshCachedCopies() {
    debug = getActiveValue("debug");
    logLevel = getActiveInt("logLevel");
    maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    reservedMBytes = getActiveInt("reservedMBytes");
    supportForm = getActiveBoolean("supportForm");

    Log& log = Log::instance();
    log.setLogLevel(logLevel);
    log.setSupportForm(supportForm);
    log.setDebugTopics(debug.str());
    log.setLogDir(getActiveValue("logDir").str());
    if (homeDir)
        Process::setChildHome(homeDir->str());
}

int Config::writerMediaValue(int index, const char* medium) {
    return WriterDiscovery::mediaValue(*this, writers[index].key.str(), medium);
}

void Config::resetEditorValues() {
    for (auto& entry : items) {
        entry->editorValue = entry->fileValue;
        entry->editorMessage = "";
    }
}

void Config::setError(int level, const String& message, const String& help) const {
    std::lock_guard<std::mutex> guard(errorLock);
    if (level <= errorLevel)
        return;
    errorText = message;
    errorHelp = help;
    errorLevel = level;
}
