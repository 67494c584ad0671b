// The daemon's configuration: the sorted table of named items with their four
// values and typed accessors of the built-in ones, the older settings kept as
// plain fields (ConfigFields), the copies the log and the store read
// directly, the recorded configuration error, and the two configuration
// files (the main file and the root file beside it).
//
// The configuration threads read is published as a whole: Config::current()
// hands out a snapshot that nothing changes any more (but for the recorded
// error, which has its own lock). A reload works on a copy of it and
// publishes the copy when it is done, so no reader ever sees a half-built
// item or writer table.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigActive.h"
#include "config/ConfigFields.h"
#include "config/ConfigItem.h"
#include "config/ConfigItemList.h"
#include "config/WriterInfo.h"
#include "foundation/Exception.h"
#include "foundation/String.h"

class Config : public ConfigFields {
public:
    // Room for the 83 built-in items and the device items of 20 writers (up to
    // 11 each: priority and one speed per medium).
    static constexpr int kMaxItems = 400;
    static constexpr int kMaxWriters = WriterTable::kMaxWriters;

    // The active values of the built-in items by name, checked when compiled
    // (config->active().logDir()). Valid while this configuration is.
    ConfigActive active() const { return ConfigActive(builtin.data()); }
    // A built-in item, found without a search.
    const ConfigItem& builtinItem(ConfigKey key) const {
        return *builtin[static_cast<size_t>(key)];
    }

    // Builds the configuration for the main file `file` (empty: the default
    // location), reads the files, makes sure an administrator password is
    // stored and publishes it. Never throws: a failure is printed on standard
    // output as "Config::load(): " and its message. Returns the published object.
    static std::shared_ptr<const Config> load(const std::string& file);
    // The published configuration; one built from the defaults (no file read)
    // when nothing has been published yet. Keep the pointer for the whole
    // operation: a reload meanwhile publishes another object and leaves this
    // one as it is.
    static std::shared_ptr<const Config> current();
    // Makes `config` the published configuration.
    static void publish(std::shared_ptr<const Config> config);
    // Re-reads and checks a copy of the published configuration (see
    // reload), publishes it and returns it. Reloads run one at a time.
    static std::shared_ptr<const Config> reloadPublished();
    // Holds off reloads (the reload lock) while the editor copies the
    // published configuration, saves and publishes its copy, so a reload
    // neither publishes in between nor is overwritten by the copy.
    static std::unique_lock<std::mutex> holdReloads();
    // A deep copy (items, writer table, recorded error) for a reload to work on.
    std::unique_ptr<Config> copy() const;

    // Locations, older settings, the items with their defaults and the ids
    // of the default user and group. Reads no configuration file, so a test
    // can set lines on a fresh object without touching the disk.
    explicit Config(const std::string& file = "");
    ~Config();
    Config& operator=(const Config&) = delete;

    // The rest of loading: readConfigFiles (an error is recorded in
    // errorText at level 100), then a new random password when none is
    // stored. Prints and survives any failure, as load does.
    void loadFiles();

    // ---- Reading the files
    // Creates a missing or empty main file, greeting file and notice file,
    // reads the main file and then the root file, activates the file values
    // and refreshes the cached copies. Throws when the main file cannot be
    // opened or a missing file cannot be created.
    void readConfigFiles();
    // Reads one file line by line. A bad line is recorded (the first of a
    // reading only) and reading goes on. Throws "Cannot open the config file"
    // or "Cannot read the config file" for the main file; a missing root file
    // is skipped.
    void readFile(const std::string& path);
    // Splits one line (LF included or not) into name and value; false for a
    // comment and for a line with neither.
    static bool splitLine(const char* line, std::string& name, std::string& value);
    // Applies one line: an item's file value, a device item created on demand
    // or an older setting. Throws with the message for the line's error.
    void setFromLine(int lineNumber, const char* name, const char* value);

    // ---- Writing the files
    // Writes a new main file from the active configuration (mode 0644,
    // given to the configured user and group). Throws "Cannot create configFile".
    void createConfigFile();
    // Rewrites the main file from the items' file values, keeping everything
    // else where it stands. Throws "Cannot open " or "Cannot write " and the path.
    void save();
    // The default greeting and reservation notice files; throw "Cannot create ".
    void createGreetingFile() const;
    void createNoticeFile() const;
    // The stored administrator password (first line of the password file),
    // or nothing when the file cannot be read.
    std::optional<std::string> readPassword() const;
    // Stores the password (no line end) with mode 0600, owned by the
    // configured user and group. Throws "Cannot write password to ".
    void writePassword(const String& password) const;

    // ---- Listings
    // The seven sections of the active configuration, as the file or as HTML.
    std::string describe(bool html) const;
    // describe(true) as a whole page.
    std::string describeHtml() const;
    // "name=value" of the item at `index` from its file value.
    std::string itemLine(int index) const;

    // ---- The item table (sorted by name without regard to case)
    // Index of the item, or -1.
    int findItem(const char* name) const;
    // Index of the item; throws "<name> does not exist".
    int itemIndex(const char* name) const;
    // Inserts at the sorted position. Throws "<name> already exists", or when
    // the table already holds kMaxItems items.
    void insertItem(std::unique_ptr<ConfigItem> item);
    int itemCount() const { return static_cast<int>(items.size()); }
    ConfigItem& item(int index) { return *items[static_cast<size_t>(index)]; }
    const ConfigItem& item(int index) const { return *items[static_cast<size_t>(index)]; }

    // Typed lookups of active values. A missing item throws "<name> does not
    // exist"; another type throws "invalid item in getActiveValue" (Boolean, Int).
    const String& getActiveValue(const char* name) const;
    bool getActiveBoolean(const char* name) const;
    int getActiveInt(const char* name) const;
    // Default of a text item; "invalid item in getDefaultValue" otherwise.
    const String& getDefaultValue(const char* name) const;
    // Editor value of a boolean item ("invalid item in getEditorBoolean");
    // for useUTF8 whether mkisofs handles UTF-8 names.
    bool getEditorBoolean(const char* name) const;
    // Program to run for a tool: the internal copy of mkisofs and readcd;
    // the simulation program when simulating and one is configured; the
    // internal copy of cdrecord and cdrdao; else the tool's own path item.
    const String& toolPath(const char* tool) const;

    // Copies every file value into the active value and refreshes the cached
    // copies (also into the process log).
    void activate();
    void refreshCachedCopies();
    // Editor values back to the file values, editor messages emptied.
    void resetEditorValues();

    // Records an error when `level` is above the recorded one.
    void setError(int level, const String& message, const String& help) const;

    // ---- Reload, writer table and tool checks (ConfigReload.cpp)
    // Re-reads the files, then checks the identity, the directories, the
    // tools, the rights on files and trees and the writers, in that order.
    // The first failure is logged and becomes the configuration error (level
    // 100); the checks after it are not made. Never throws.
    void reload();
    // mkisofs's version text and whether it handles UTF-8 names; throws
    // when mkisofs does not run or prints no version.
    void testMkisofs();
    // The MIME type of a file name, from the table of the last reload.
    std::string mimeType(const char* fileName) const;
    // Active value of the device item "<key>.<medium>" of writer `index`, or
    // 0 when its priority is below 1; a missing medium item is created with 0.
    int writerMediaValue(int index, const char* medium);

    // ---- System users and groups
    // Field `valueField` of the first line of `file` whose field `keyField`
    // equals `key` (fields separated by ":"); empty when none or unreadable.
    static std::string lookupField(const char* file, const char* key, int keyField, int valueField);
    // Ids from /etc/group and /etc/passwd; throw "Unknown group: " or
    // "Unknown user: " and the name.
    static int lookupGroupId(const char* name);
    static int lookupUserId(const char* name);
    // Names of an id; empty when not found.
    static String groupNameOf(int id);
    static String userNameOf(int id);
    // Gives "connects" and "log" in the active logDir to the configured user
    // and group; errors are ignored.
    void giveLogFiles() const;

    // ---- Paths
    // `dir`, "/" and `name`, trailing "/" removed (a lone "/" stays).
    static std::string joinPath(const std::string& dir, const std::string& name);
    // Default of a tool path item: the base from `variable` (or `fallbackBase`)
    // and the program; for BINDIR, /usr/bin or /usr/local/bin when only there.
    static std::string toolDefaultPath(const char* variable, const char* fallbackBase,
                                       const char* program);
    std::string rootFile() const { return configFile.str() + "-root"; }

    // The recorded configuration error: 0 none, 95 reload pending, 100 error.
    // The one part of a published configuration that may still change (the
    // editor records a pending reload); guarded by errorLock, a leaf lock
    // that readers outside a reload take too.
    mutable String errorText{""};
    mutable String errorHelp{""};
    mutable std::atomic<int> errorLevel{0};
    mutable std::mutex errorLock;

    // Copies of active values that the log and the store read directly.
    std::atomic<int> logLevel{1};
    std::atomic<int> maxMBytesInSpoolDir{4000};
    std::atomic<int> maxMBytesPerSession{800};
    std::atomic<int> reservedMBytes{100};
    std::atomic<bool> supportForm{true};

private:
    // Copies the plain fields as a whole, the cached copies, the recorded
    // error and every item.
    Config(const Config& other);
    void setLocations(const std::string& file);
    // The older settings of the main file back to their defaults, before it
    // is read again.
    void resetOlderSettings();
    void createItems();
    void addItem(ConfigKey key, const char* name, const ConfigItem::Value& value);
    void lookUpIdentity();
    void storeNewPassword();
    void recordLineError(const std::string& path, int lineNumber, const std::string& name,
                         const std::string& value, const Exception& error);
    const ConfigItem& lookUp(const char* name) const;

    std::vector<std::unique_ptr<ConfigItem>> items;
    // The built-in items in `items`, by key (the table owns them).
    std::array<const ConfigItem*, kBuiltinConfigItems> builtin{};
};
