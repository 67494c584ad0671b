#include "protocol/NameRules.h"

#include <cstdio>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/RandomText.h"
#include "protocol/TimeText.h"

namespace {

constexpr int kPasswordLength = 8;

// Names of directories and files that share the spool, log and project
// areas with the per-user directories.
constexpr const char* kReservedNames[] = {"CDinfos",  "archive",  "bin", "config",
                                          "connects", "lineStr",  "log", "projects",
                                          "root",     "sessions", "vlog"};

bool isAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool NameRules::hasControlCharacter(const char* text) {
    for (const char* p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F)
            return true;
    return false;
}

const std::string& NameRules::shown(const std::optional<std::string>& field) {
    static const std::string unknown = "unknown";
    return field ? *field : unknown;
}

std::string NameRules::pathComponent(const std::string& identity) {
    std::string component = identity;
    for (char& c : component)
        if (c == '/')
            c = '_';
    // These would name the directory itself or its parent.
    if (component.empty() || component == ".")
        return "_";
    if (component == "..")
        return "__";
    return component;
}

std::string NameRules::toolLogName(const std::string& logDir, const std::string& user,
                                   time_t startTime, int runNumber) {
    char number[16];
    snprintf(number, sizeof number, "%03d", runNumber);
    return logDir + "/" + pathComponent(user) + "/" + timetext::compact(startTime) + "." + number;
}

void NameRules::checkNewAccountName(const char* name) {
    for (const char* reserved : kReservedNames)
        if (strcmp(name, reserved) == 0)
            throw new Exception("reserved user name");
    if (strstr(name, ".log") || strstr(name, ".vlog"))
        throw new Exception("reserved user name");
    // A decoded argument may carry control characters; none belongs in a
    // record, a path or the mail text.
    if (strpbrk(name, "-:/\\") || strstr(name, "..") || hasControlCharacter(name))
        throw new Exception("invalid user name");
}

void NameRules::checkMailAddress(const char* address) {
    // local@domain from a plain character set. The first character of each
    // part is a letter or digit, so the address never reads as an option,
    // a folder ("+") or a file; no blank, comma or quote can split it into
    // further recipients; no "/" or "|" can make it a file or a command.
    const char* at = strchr(address, '@');
    bool valid = at && at != address && at[1] && !strchr(at + 1, '@') && isAlphanumeric(*address) &&
                 isAlphanumeric(at[1]);
    for (const char* p = address; valid && p < at; ++p)
        valid = isAlphanumeric(*p) || strchr("._%+=-", *p);
    for (const char* p = at ? at + 1 : address; valid && *p; ++p)
        valid = isAlphanumeric(*p) || *p == '.' || *p == '-';
    if (!valid)
        throw new Exception("invalid eMail address");
}

std::string NameRules::randomPassword() {
    return RandomText::capitalLetters(kPasswordLength, "Cannot make a random password.");
}

void NameRules::checkFileName(const char* path) {
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p && *p != '/')
            ++p;
        if (p - start == 2 && start[0] == '.' && start[1] == '.')
            throw new Exception("file name contains /../");
    }
}

void NameRules::checkProjectName(const char* name) {
    if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        throw new Exception("invalid project name");
}
