#include "protocol/NameRules.h"

#include <cstdio>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/Integer.h"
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

// The value of `digits` hexadecimal digits at `text`, or -1.
int hexNumber(const char* text, int digits) {
    int value = 0;
    for (int i = 0; i < digits; ++i) {
        int digit = Integer::hexDigitValue(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Writes one decoded character value at `out`; returns the new end.
char* putDecoded(char* out, int value, bool utf8) {
    if (value == 0) {
        *out++ = '_';
    } else if (value <= 127) {
        *out++ = static_cast<char>(value);
    } else if (utf8 && value <= 0x7FF) {
        *out++ = static_cast<char>(0xC0 | (value >> 6));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else if (utf8) {
        *out++ = static_cast<char>(0xE0 | (value >> 12));
        *out++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (value & 0x3F));
    } else if (value <= 255) {
        *out++ = static_cast<char>(value);
    } else {
        *out++ = '_';
    }
    return out;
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

void NameRules::decodeArgument(char* word, int protocolLevel, bool utf8) {
    const char* in = word;
    char* out = word;
    if (protocolLevel < 4) {
        // Older clients escape with a backslash; "\_" stands for a blank.
        while (*in) {
            if (*in != '\\') {
                *out++ = *in++;
                continue;
            }
            if (!in[1])
                break;
            *out++ = in[1] == '_' ? ' ' : in[1];
            in += 2;
        }
        *out = '\0';
        return;
    }
    while (*in) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        if (!in[1])
            break;
        const bool unicode = in[1] == 'u';
        const int digits = unicode ? 4 : 2;
        const char* number = in + (unicode ? 2 : 1);
        int value = static_cast<int>(strnlen(number, static_cast<size_t>(digits))) == digits
                        ? hexNumber(number, digits)
                        : -1;
        if (value >= 0) {
            out = putDecoded(out, value, utf8);
            in = number + digits;
        } else {
            // The escape and the one character after it become "_".
            *out++ = '_';
            const char* skipped = number;
            if (*skipped)
                ++skipped;
            in = skipped;
        }
    }
    *out = '\0';
}
