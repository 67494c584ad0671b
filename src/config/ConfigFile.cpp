// Reading and writing the configuration files: the line format, the lines
// of items and older settings, creating a new main file, updating it in
// place, and the small files beside it (greeting, notice, password).
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/Config.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"

namespace {

// An empty file counts as missing and is filled with the default text. So does a path for which
// stat fails for another reason; creating the file then reports the trouble.
bool missingOrEmpty(const String& path) {
    struct stat status;
    return stat(path.cstr(), &status) != 0 || status.st_size == 0;
}

// A whole decimal number as the C library reads it: optional white space
// and sign, digits, nothing after them.
int decimalValue(const char* text) {
    // strtol sets errno only on failure, so an ERANGE left by an earlier call would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // The four cases are no digits, something after the digits, and a number too big for long or
    // for int. With a 64-bit long, 3000000000 passes strtol and is stopped only by the INT_MAX
    // test.
    if (end == text || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        throw new Exception("invalid integer value");
    return static_cast<int>(value);
}

bool named(const char* name, const char* candidate) {
    return strcasecmp(name, candidate) == 0;
}

// Position of `needle` at the start of the text or right after a newline;
// `wholeName` also requires the name to end there (for "#name" searches,
// so "#verify" does not take the line "#verifyPath=...").
size_t findAtLineStart(const std::string& text, const std::string& needle, bool wholeName,
                       size_t from = 0) {
    size_t position = text.find(needle, from);
    while (position != std::string::npos) {
        bool lineStart = position == 0 || text[position - 1] == '\n';
        size_t after = position + needle.size();
        // The size test comes first because a name at the very end of the text has no character
        // after it.
        bool ends = !wholeName || after == text.size() || strchr("= \t\r\n", text[after]);
        if (lineStart && ends)
            return position;
        position = text.find(needle, position + 1);
    }
    return std::string::npos;
}

// Position of the line that sets `name`: the name at a line start, then
// "=" after any blanks. A hand-written "name = value" line is the same
// setting as "name=value"; missing it would make a save append a second
// line that the next reading rejects.
size_t findSettingLine(const std::string& text, const std::string& name) {
    // The whole-name search keeps "cdrdao" from matching the line "cdrdaoPath=...". A line that
    // has the name but no "=" after it is passed over.
    for (size_t position = findAtLineStart(text, name, true); position != std::string::npos;
         position = findAtLineStart(text, name, true, position + 1)) {
        size_t after = text.find_first_not_of(" \t", position + name.size());
        if (after != std::string::npos && text[after] == '=')
            return position;
    }
    return std::string::npos;
}

// Gives the position of the newline, not the one behind it, so save can replace a line and leave
// its line end in place.
size_t lineEnd(const std::string& text, size_t position) {
    size_t end = text.find('\n', position);
    return end == std::string::npos ? text.size() : end;
}

void writeTextFile(const String& path, const std::string& text) {
    FilePointer file(fopen(path.cstr(), "we"));
    if (!file)
        throw new Exception(String::tmp.append("Cannot create ")->append(path));
    if (fwrite(text.data(), 1, text.size(), file.get()) != text.size())
        throw new Exception(String::tmp.append("Cannot create ")->append(path));
}

// The older lines: names that set no item but a plain field, are ignored or
// are refused with a hint. Names match without regard to case.
struct OlderLine {
    const char* name;
    void (*apply)(Config& config, const char* value);
};

void ignoreWriters(Config&, const char*) {
    Log::instance().log(2, "CDwriters line found -> ignored");
}

void ignoreReaders(Config&, const char*) {
    Log::instance().log(2, "CDROMs line found");
}

// The older switches only ever raise the level, also above a logLevel line
// read earlier in the same file.
void raiseLogLevel(Config& config, int wanted, const char* value) {
    const bool on = Boolean::parseBoolean(value);
    Integer& fileLevel = std::get<Integer>(config.item(config.itemIndex("logLevel")).fileValue);
    if (on && config.logLevel < wanted && fileLevel.value < wanted)
        fileLevel.value = wanted;
}

// The default group and user come from the root file only; a main file line
// naming them is passed over.
void setGroup(Config& config, const char* value) {
    if (config.readingMainFile)
        return;
    int id = 0;
    try {
        id = Config::lookupGroupId(value);
    } catch (Exception* e) {
        // Remembered so start-up can refuse to run under a stand-in group.
        config.groupUnknown = true;
        config.unknownGroupName = value;
        throw e;
    }
    config.groupName = value;
    config.groupId = id;
    config.groupUnknown = false;
    Log::instance().logf(2, "group = %s, gid = %d", value, id);
}

void setUser(Config& config, const char* value) {
    if (config.readingMainFile)
        return;
    int id = 0;
    try {
        id = Config::lookupUserId(value);
    } catch (Exception* e) {
        config.userUnknown = true;
        config.unknownUserName = value;
        throw e;
    }
    config.userName = value;
    config.userId = id;
    config.userUnknown = false;
    Log::instance().logf(2, "user = %s, uid = %d", value, id);
}

const OlderLine kOlderLines[] = {
    {"maxSpeed", [](Config&, const char*) {}},
    {"maxVerifySpeed", [](Config&, const char*) {}},
    {"cdrecordDevArg", ignoreWriters},
    {"CDwriter", ignoreWriters},
    {"CDwriters", ignoreWriters},
    {"CDROM", ignoreReaders},
    {"CDROMs", ignoreReaders},
    {"eMailOnError", [](Config& c, const char* value) { c.eMailOnError = String(value); }},
    {"group", setGroup},
    {"homeDir", [](Config& c, const char* value) { c.homeDir = String(value); }},
    {"imageFile", [](Config&, const char*) { throw new Exception("now internal, remove line"); }},
    {"imageOnTheFly",
     [](Config& c, const char* value) { c.imageOnTheFly = Boolean::parseBoolean(value); }},
    {"laser", [](Config& c, const char* value) { c.laser = Boolean::parseBoolean(value); }},
    {"removeSessions",
     [](Config& c, const char* value) { c.removeSessions = Boolean::parseBoolean(value); }},
    {"logRequests", [](Config& c, const char* value) { raiseLogLevel(c, 3, value); }},
    {"logVerbose", [](Config& c, const char* value) { raiseLogLevel(c, 4, value); }},
    {"logSubProcess", [](Config& c, const char* value) { raiseLogLevel(c, 5, value); }},
    {"maxCopies", [](Config& c, const char* value) { c.maxCopies = decimalValue(value); }},
    {"statusPortNo",
     [](Config& c, const char* value) {
         c.statusPortNo = static_cast<uint16_t>(decimalValue(value));
     }},
    {"waitForCD", [](Config& c, const char* value) { c.waitForCD = decimalValue(value); }},
    {"maxStoreMBs",
     [](Config&, const char*) {
         throw new Exception(": use maxMBytesInSpoolDir (see Dravnel/config.eg)");
     }},
    {"organization", [](Config& c, const char* value) { c.organization = value; }},
    {"user", setUser},
};

}  // namespace

// Reads the main file, then the root file on top of it, and activates the result last. An
// exception on the way skips activate. The user and group are taken from the root file only, which
// setFromLine decides by readingMainFile.
void Config::readConfigFiles() {
    struct MainFileFlag {
        bool& flag;
        // The destructor clears the flag on each way out, including an exception from the main
        // file.
        ~MainFileFlag() { flag = false; }
    } resetFlag{readingMainFile};

    // A failure before the root file leaves the user and group it names
    // unknown; start-up tells why when it refuses to run without them.
    try {
        if (missingOrEmpty(configFile))
            createConfigFile();
        if (missingOrEmpty(greetingFile))
            createGreetingFile();
        if (missingOrEmpty(noticeFile))
            createNoticeFile();

        Log& log = Log::instance();
        log.log(2, String::tmp.append("Reading config file ")->append(configFile)->append("..."));
        readingMainFile = true;
        readFile(configFile.str());
    } catch (Exception* e) {
        rootFileUnread = "the reading stopped before it: " + e->message.str();
        // Passes on the same exception pointer, so it must not be deleted here.
        throw;
    }

    Log& log = Log::instance();
    std::string root = rootFile();
    log.log(2, String::tmp.append("Reading root config file ")->append(root)->append("..."));
    // Has to be false before the root file is read: this lets its user and group lines count and
    // makes a file that cannot be opened no reason to stop.
    readingMainFile = false;
    readFile(root);

    activate();
}

void Config::resetOlderSettings() {
    eMailOnError.reset();
    homeDir.reset();
    imageOnTheFly = true;
    laser = true;
    maxCopies = 10;
    organization = String("unknown");
    removeSessions = false;
    statusPortNo = 0;
    waitForCD = 10;
}

void Config::readFile(const std::string& path) {
    FilePointer file(fopen(path.c_str(), "re"));
    if (!file) {
        if (!readingMainFile) {
            rootFileUnread = std::string("it cannot be opened: ") + strerror(errno);
            return;
        }
        throw new Exception(String::tmp.append("Cannot open the config file ")->append(path));
    }
    if (!readingMainFile)
        rootFileUnread.clear();
    if (readingMainFile) {
        // A line removed since the last reading gives its item the default again.
        for (auto& entry : items) {
            entry->lineNumber = -1;
            entry->editorValue = entry->fileValue;
            entry->editorMessage = "";
            entry->fileValue = entry->defaultValue;
        }
        writers.count = 0;
        resetOlderSettings();
    }
    char line[1024];
    int lineNumber = 0;
    std::string name;
    std::string value;
    while (fgets(line, sizeof line, file.get())) {
        ++lineNumber;
        if (!splitLine(line, name, value))
            continue;
        try {
            setFromLine(lineNumber, name.c_str(), value.c_str());
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            recordLineError(path, lineNumber, name, value, *e);
        }
    }
    // A main file that opens but cannot be read (a directory, a failing disk)
    // is no file of defaults.
    if (ferror(file.get()) && readingMainFile)
        throw new Exception("Cannot read the config file %s: %s", path.c_str(), strerror(errno));
}

void Config::recordLineError(const std::string& path, int lineNumber, const std::string& name,
                             const std::string& value, const Exception& error) {
    std::lock_guard<std::mutex> guard(errorLock);
    // The level of 100 set below makes later calls return here, so only the first bad line is
    // recorded and logged until the level is lowered again.
    if (errorLevel > 99)
        return;
    errorText.append("Error in ")
        ->append(path)
        ->append(": line ")
        ->append(lineNumber)
        ->append(": \"")
        ->append(name)
        ->append("=")
        ->append(value)
        ->append("\": ")
        ->append(error.message);
    errorLevel = 100;
    Log::instance().log(1, errorText.cstr());
}

bool Config::splitLine(const char* line, std::string& name, std::string& value) {
    const char* p = line;
    // Only a "#" in the first column starts a comment; after a blank it would be read as part of
    // the name. On this return name and value keep their old contents, so the caller must not use
    // them.
    if (*p == '#')
        return false;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* nameStart = p;
    while (*p != '\0' && *p != '\n' && *p != '\t' && *p != ' ' && *p != '=')
        ++p;
    name.assign(nameStart, p);
    // Blanks, tabs and "=" count alike in any mixture, so "laser on", "laser=on" and "laser = on"
    // are the same, and a value cannot begin with "=".
    while (*p == '\t' || *p == ' ' || *p == '=')
        ++p;
    const char* valueStart = p;
    while (*p != '\0' && *p != '\n')
        ++p;
    // Trailing blanks and tabs go, and so does the CR of a DOS line end.
    while (p > valueStart && (p[-1] == ' ' || p[-1] == '\t' || p[-1] == '\r'))
        --p;
    value.assign(valueStart, p);
    // A line such as "=5" has an empty name but is still handed on, so that setFromLine can judge
    // it.
    return !name.empty() || !value.empty();
}

void Config::setFromLine(int lineNumber, const char* name, const char* value) {
    if (named(name, "maxOpenSessions") && strcmp(value, "auto") == 0)
        value = "3";

    int index = findItem(name);
    if (index >= 0) {
        ConfigItem& found = item(index);
        if (found.lineNumber >= 0)
            throw new Exception("%s already set in line %d", name, found.lineNumber);
        found.fileValue = found.parse(value);
        found.lineNumber = lineNumber;
        return;
    }

    if (strncmp(name, "device.", 7) == 0) {
        Integer initial(strstr(name, ".priority") ? 1 : 0);
        insertItem(std::make_unique<ConfigItem>(name, initial));
        ConfigItem& created = item(findItem(name));
        created.fileValue = created.parse(value);
        return;
    }

    for (const OlderLine& older : kOlderLines) {
        if (named(name, older.name)) {
            older.apply(*this, value);
            return;
        }
    }
    throw new Exception("unknown symbol");
}

void Config::createConfigFile() {
    UniqueFd fd(open(configFile.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string text =
        "# Configuration of Dravnel\n# See config.html for details\n\n" + describe(false);
    if (!fd.valid() || !fd.writeAll(text))
        throw new Exception(String::tmp.append("Cannot create configFile ")->append(configFile));
    if (fchown(fd.get(), static_cast<uid_t>(userId), static_cast<gid_t>(groupId)) != 0) {
        // Only root may give files away; the file stays with the process.
    }
    if (!fd.close())
        throw new Exception(String::tmp.append("Cannot create configFile ")->append(configFile));
}

void Config::save() {
    std::string text;
    {
        FilePointer file(fopen(configFile.cstr(), "re"));
        if (!file)
            throw new Exception(String::tmp.append("Cannot open ")->append(configFile));
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file.get())) > 0)
            text.append(buffer, n);
    }
    if (!text.empty() && text.back() != '\n')
        text += '\n';

    for (auto& entry : items) {
        const ConfigItem& current = *entry;
        if (current.name.equals("gracetime") || current.name.equals("password"))
            continue;
        std::string name = current.name.str();
        bool device = name.compare(0, 7, "device.") == 0;
        std::string line = current.line();

        size_t position = findSettingLine(text, name);
        if (position != std::string::npos) {
            text.erase(position, lineEnd(text, position) - position);
            if (!device) {
                text.insert(position, line);
                continue;
            }
            // A changed device line moves to the end; one at its default goes.
            if (position < text.size() && text[position] == '\n')
                text.erase(position, 1);
            if (!ConfigItem::sameValue(current.fileValue, current.defaultValue))
                text += line + "\n";
            continue;
        }
        if (ConfigItem::sameValue(current.fileValue, current.defaultValue))
            continue;

        position = findAtLineStart(text, "#" + name, true);
        if (position != std::string::npos) {
            text.replace(position, lineEnd(text, position) - position, line);
        } else {
            text += line + "\n";
        }
    }

    UniqueFd fd(open(configFile.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid() || !fd.writeAll(text) || !fd.close())
        throw new Exception(String::tmp.append("Cannot write ")->append(configFile));
}

void Config::createGreetingFile() const {
    writeTextFile(greetingFile,
                  "Welcome to Dravnel.\n\nThis is the contents of " + greetingFile.str() + ".\n");
}

void Config::createNoticeFile() const {
    // The words with "$" are written as they stand; nothing here fills them in.
    writeTextFile(noticeFile,
                  "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
                  "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
                  "This is the contents of " +
                      noticeFile.str() + ".\n");
}

std::optional<std::string> Config::readPassword() const {
    FilePointer file(fopen(passwordFile.cstr(), "re"));
    if (!file)
        return std::nullopt;
    std::string password;
    int c;
    while ((c = getc(file.get())) != EOF && c >= 32)
        password += static_cast<char>(c);
    return password;
}

void Config::writePassword(const String& password) const {
    UniqueFd fd(open(passwordFile.cstr(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // An older file may have been readable by others; the password never is.
    bool written = fd.valid() && fchmod(fd.get(), 0600) == 0 && fd.writeAll(password.str());
    if (written && fchown(fd.get(), static_cast<uid_t>(userId), static_cast<gid_t>(groupId)) != 0) {
        // Only root may give files away; the file stays with the process.
    }
    if (!written || !fd.close())
        throw new Exception(String::tmp.append("Cannot write password to ")->append(passwordFile));
}
