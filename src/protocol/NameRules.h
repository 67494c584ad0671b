// The rules for the names clients choose and the names made from them: what
// a user, file, project or mail address may be, how a user's identity is
// shown and becomes a path component, where a tool log goes, and the random
// passwords of new accounts.
#pragma once

#include <ctime>
#include <optional>
#include <string>

class NameRules {
public:
    // The text shown for a client description field: its value or "unknown".
    static const std::string& shown(const std::optional<std::string>& field);
    // The user identity as one safe path component: "/" becomes "_" and the
    // components "." and ".." cannot result.
    static std::string pathComponent(const std::string& identity);
    // logDir/<user>/<start time>.<run number>: a tool log of a session.
    static std::string toolLogName(const std::string& logDir, const std::string& user,
                                   time_t startTime, int runNumber);
    // Raises "file name contains /../" when a component of `path` is "..".
    static void checkFileName(const char* path);
    // Raises "invalid project name" unless `name` is a plain file name: not
    // empty, no "/", not "." or "..".
    static void checkProjectName(const char* name);
    // Raises "reserved user name" or "invalid user name" for a name that
    // newAccount must not create.
    static void checkNewAccountName(const char* name);
    // Raises "invalid eMail address" unless `address` is a plain address
    // that the mail program takes as one recipient, never as an option, a
    // file or a command.
    static void checkMailAddress(const char* address);
    // A decoded argument may carry control characters (below 0x20, 0x7F).
    static bool hasControlCharacter(const char* text);
    // Decodes a command argument in place: "%XX" and, from protocol level
    // 4 on, "%uXXXX" escapes; characters above 127 as UTF-8 when `utf8`.
    static void decodeArgument(char* word, int protocolLevel, bool utf8);
    // Eight capital letters from the operating system's random source.
    static std::string randomPassword();
};
