// Construction of the configuration, the item table and its lookups, the
// recorded error and the process-wide object.
#include "config/Config.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <utility>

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
// Counts the publications. Each thread keeps the configuration it last read
// with the count it read it at, and takes the lock only when the count has
// moved on: every command of every connection asks for the configuration,
// and a process-wide lock there would make them all wait for each other.
std::atomic<unsigned long> publications{0};
struct CachedConfig {
    unsigned long publication = 0;
    std::shared_ptr<const Config> config;
};
thread_local CachedConfig cached;
// One reload at a time: each works on a copy of the one before it.
std::mutex& reloadLock = *new std::mutex;

// A variable that is set but empty counts as set: with BINDIR="" the result is "", and joinPath
// then turns the program sox into "/sox" instead of using the fallback.
std::string environment(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return value ? value : fallback;
}

// True when the first line of /proc/version names a 2.6 kernel.
bool kernel26() {
    FILE* file = fopen("/proc/version", "re");
    if (!file)
        return false;
    char line[1024];
    bool is26 = fgets(line, sizeof line, file) && strncmp(line, "Linux version 2.6.", 18) == 0;
    fclose(file);
    return is26;
}

}  // namespace

// The object is filled completely before publish() makes it visible. loadFiles() catches the
// Exception pointers thrown while reading, so after a failed reading an object with whatever
// values it has by then, at least the defaults, is still published.
std::shared_ptr<const Config> Config::load(const std::string& file) {
    auto fresh = std::make_shared<Config>(file);
    fresh->loadFiles();
    publish(fresh);
    return fresh;
}

std::shared_ptr<const Config> Config::current() {
    if (cached.config && cached.publication == publications.load(std::memory_order_acquire))
        return cached.config;
    std::shared_ptr<const Config> fresh;
    unsigned long publication;
    {
        std::lock_guard<std::mutex> guard(publishedLock);
        if (!published)
            published = std::make_shared<Config>("");
        fresh = published;
        publication = publications.load(std::memory_order_relaxed);
    }
    // The thread's copies count in a control block of the thread's own,
    // which holds the published one: copying the pointer then touches no
    // counter that every other thread also changes. The one this thread
    // held before is let go outside the lock.
    const Config* object = fresh.get();
    std::shared_ptr<const Config> own(object, [held = std::move(fresh)](const Config*) {});
    std::shared_ptr<const Config> before = std::exchange(cached.config, std::move(own));
    cached.publication = publication;
    return cached.config;
}

void Config::publish(std::shared_ptr<const Config> config) {
    std::shared_ptr<const Config> previous;
    {
        std::lock_guard<std::mutex> guard(publishedLock);
        previous = std::move(published);
        published = std::move(config);
        publications.fetch_add(1, std::memory_order_release);
    }
    // `previous` is released here, outside the lock, when no reader holds it.
}

std::shared_ptr<const Config> Config::reloadPublished() {
    // Held from taking the copy to publishing it; otherwise two reloads could start from the same
    // object and the later one would drop the other's result. publishedLock is taken only briefly
    // inside current() and publish(), always after this one. A thread that still has the lock from
    // holdReloads() must not call this, as it would wait for itself.
    std::lock_guard<std::mutex> guard(reloadLock);
    std::shared_ptr<Config> fresh = current()->copy();
    fresh->reload();
    publish(fresh);
    return fresh;
}

// The caller owns the lock through the returned object, and reloads stay blocked until that object
// is destroyed or unlocked. Discarding the result releases the lock at once.
std::unique_lock<std::mutex> Config::holdReloads() {
    return std::unique_lock<std::mutex>(reloadLock);
}

std::unique_ptr<Config> Config::copy() const {
    // Plain new, because the copy constructor is private and std::make_unique could not reach it.
    return std::unique_ptr<Config>(new Config(*this));
}

Config::Config(const Config& other)
    : ConfigFields(other),
      logLevel(other.logLevel.load()),
      maxMBytesInSpoolDir(other.maxMBytesInSpoolDir.load()),
      maxMBytesPerSession(other.maxMBytesPerSession.load()),
      reservedMBytes(other.reservedMBytes.load()),
      supportForm(other.supportForm.load()) {
    {
        std::lock_guard<std::mutex> guard(other.errorLock);
        errorText = other.errorText;
        errorHelp = other.errorHelp;
        errorLevel = other.errorLevel.load();
    }
    items.reserve(kMaxItems);
    for (const auto& entry : other.items)
        items.push_back(std::make_unique<ConfigItem>(*entry));
    for (size_t key = 0; key < builtin.size(); ++key)
        builtin[key] = &item(itemIndex(other.builtin[key]->name.cstr()));
}

Config::Config(const std::string& file) {
    // The locations come first because createItems() builds the defaults of defaultFilesDir and
    // sslCertificateFile from configDir.
    setLocations(file);
    items.reserve(kMaxItems);
    createItems();
    lookUpIdentity();
}

Config::~Config() = default;

// The inner try covers only the reading of the files, so a bad or missing main file does not keep
// the password from being stored. The outer one takes what fails after that, including a failure
// inside the inner handler. Exceptions are thrown as pointers, and the unique_ptr in each handler
// deletes them.
void Config::loadFiles() {
    try {
        try {
            readConfigFiles();
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            {
                std::lock_guard<std::mutex> guard(errorLock);
                // A pending reload at level 95 gives way to this error, while an error already
                // recorded at 100 stays, so the first cause remains visible.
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
        // Without this, "/opt/d/" would be split after its last slash and give "/opt/d" as the
        // directory; stripped first, it gives the main file "/opt/d" in "/opt".
        while (main.size() > 1 && main.back() == '/')
            main.pop_back();
        size_t slash = main.rfind('/');
        // For "/my.conf" the slash is at position 0 and substr would give an empty directory,
        // hence the explicit "/".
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
    // An empty name leaves a slash at the end: "/etc/Dravnel" and "" give "/etc/Dravnel/", which
    // is cut back to "/etc/Dravnel".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// With BINDIR=/opt/bin and sox present only in /usr/local/bin, the result is /usr/local/bin/sox.
// When the program is in none of the places, the path under BINDIR is returned, so the item still
// has a value. Paths under other variables are returned without looking at the disk. The search
// happens when a Config is constructed, not when the tool is run.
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

void Config::addItem(ConfigKey key, const char* name, const ConfigItem::Value& value) {
    auto created = std::make_unique<ConfigItem>(name, value);
    builtin[static_cast<size_t>(key)] = created.get();
    insertItem(std::move(created));
}

void Config::createItems() {
    // The helpers the defaults of the item list are written with.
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
#define DRAVNEL_CONFIG_ADD(accessor, name, type, defaultValue, description) \
    addItem(ConfigKey::accessor, name, type(defaultValue));
    DRAVNEL_CONFIG_ITEMS(DRAVNEL_CONFIG_ADD)
#undef DRAVNEL_CONFIG_ADD
}

// Resolves the default user and group; an account that does not exist
// falls back to id 0 and the name the system gives that id.
void Config::lookUpIdentity() {
    // Group and user are resolved in separate try blocks, so a missing group does not keep the
    // user from being looked up.
    try {
        groupId = lookupGroupId(groupName.cstr());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        groupId = 0;
        groupUnknown = true;
        // The missing name has to be saved before the next line overwrites groupName with the name
        // of id 0.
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
    // An existing password is left alone, so later starts do not change it. A failure to write a
    // new one is thrown on to loadFiles(), which prints it.
    if (readPassword())
        return;
    const std::string password =
        RandomText::capitalLetters(8, "Cannot generate a password: no random source");
    writePassword(String(password));
}

// Binary search, correct only while the table is sorted by the same strcasecmp order that
// insertItem() uses. With 83 items the first probe is (0 + 82) / 2 = 41; if that name sorts before
// the wanted one, the next is (42 + 82) / 2 = 62. A full table of 400 needs at most 9 probes. An
// empty table starts with high = -1 and skips the loop.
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

// Both throws come before the insertion, so a refused item leaves the table unchanged and is freed
// with the argument. Inserting shifts the items behind it, which makes indexes obtained earlier
// stale; references to a ConfigItem stay valid, because only the owning pointers move.
void Config::insertItem(std::unique_ptr<ConfigItem> item) {
    const char* name = item->name.cstr();
    auto position = items.begin();
    for (; position != items.end(); ++position) {
        int order = strcasecmp((*position)->name.cstr(), name);
        // In a sorted table an equal name comes before any greater one, so stopping at the first
        // greater name cannot miss a duplicate. A duplicate is also reported as such when the
        // table is full.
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

// The reference points into this object's table. A caller must keep the shared_ptr from current()
// for as long as it uses the text, since a reload may release the last other owner.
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
    // Answered before the table is consulted, so the editor value stored in the useUTF8 item plays
    // no part here. The comparison ignores case, as findItem() does.
    if (strcasecmp(name, "useUTF8") == 0) {
        Log::instance().logf(5, "mkisofsWithUTF8=%d", mkisofsWithUTF8 ? 1 : 0);
        return mkisofsWithUTF8;
    }
    const ConfigItem& found = lookUp(name);
    if (!found.isBoolean())
        throw new Exception("invalid item in getEditorBoolean");
    return std::get<Boolean>(found.editorValue).value;
}

// While simulating, cdrecord gives cdrecordSimulationPath, otherwise cdrecordInternalPath. mpg123
// has no simulation item and gives mpg123Path in both cases. mkisofs and readcd are decided before
// the simulation setting is read. The reference has the same lifetime as that of getActiveValue().
const String& Config::toolPath(const char* tool) const {
    std::string name = tool;
    if (name == "mkisofs" || name == "readcd")
        return getActiveValue((name + "InternalPath").c_str());
    std::string simulation = name + "SimulationPath";
    // findItem() is asked first because getActiveValue() throws for a missing item, which here
    // only means that the tool has no simulation program.
    if (getActiveBoolean("simulation") && findItem(simulation.c_str()) >= 0)
        return getActiveValue(simulation.c_str());
    if (name == "cdrdao" || name == "cdrecord")
        return getActiveValue((name + "InternalPath").c_str());
    return getActiveValue((name + "Path").c_str());
}

// The cached copies are taken from the active values, so they are refreshed after the loop. This
// overwrites texts that getActiveValue() has handed out by reference, so it belongs on an object
// that is not published yet.
void Config::activate() {
    for (auto& entry : items)
        entry->activeValue = entry->fileValue;
    refreshCachedCopies();
}

// The log and the child environment are process-wide: calling this on a copy that is still being
// reloaded changes logging at once, before the copy is published. A missing item or one of another
// type throws and leaves the later settings as they were.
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
    // Without a homeDir line the HOME set for child programs is not touched.
    if (homeDir)
        Process::setChildHome(homeDir->str());
}

// Not const, because a missing medium item is added to the table. A snapshot from current() is
// const and cannot be asked; the call needs a working copy.
int Config::writerMediaValue(int index, const char* medium) {
    return WriterDiscovery::mediaValue(*this, writers[index].key.str(), medium);
}

// Drops edits that were not taken over into the file values. The message goes too, as it belonged
// to the value being replaced.
void Config::resetEditorValues() {
    for (auto& entry : items) {
        entry->editorValue = entry->fileValue;
        entry->editorMessage = "";
    }
}

// Const so that it also works on a published snapshot; the error fields are mutable for this. A
// level equal to the recorded one is ignored, so the first of two errors at 100 stays; 95 after
// 100 is ignored, and 100 after 95 replaces it. Nothing here lowers the level. errorLevel alone
// can be read without the lock, but reading it together with its texts needs errorLock.
void Config::setError(int level, const String& message, const String& help) const {
    std::lock_guard<std::mutex> guard(errorLock);
    if (level <= errorLevel)
        return;
    errorText = message;
    errorHelp = help;
    errorLevel = level;
}
