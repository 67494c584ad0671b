#include "config/ToolVersions.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* skipBlanks(const char* p) {
    while (isBlank(*p))
        ++p;
    return p;
}

// The word at `p` (up to white space); moves `p` past it.
std::string readWord(const char*& p) {
    const char* start = p;
    while (*p && !isBlank(*p))
        ++p;
    return std::string(start, p);
}

// A decimal number as the C library reads it; moves `p` past it.
bool readNumber(const char*& p, int& value) {
    char* end = nullptr;
    long number = strtol(p, &end, 10);
    if (end == p)
        return false;
    value = static_cast<int>(number > INT_MAX ? INT_MAX : number < INT_MIN ? INT_MIN : number);
    p = end;
    return true;
}

// `text` begins with `literal`, white space in the literal matching any run
// of white space (also none), as a scanf format does. Returns the position
// after the match, or null.
const char* matchLiteral(const char* text, const char* literal) {
    const char* p = text;
    for (const char* l = literal; *l; ++l) {
        if (isBlank(*l)) {
            p = skipBlanks(p);
            continue;
        }
        if (*p != *l)
            return nullptr;
        ++p;
    }
    return p;
}

}  // namespace

std::optional<ToolVersions::Mkisofs> ToolVersions::parseMkisofsLine(const char* line) {
    // genisoimage 1.1.11 (Linux)
    // mkisofs 2.01.01a33 (i686-pc-linux-gnu) Copyright (C) 1993-1997 Eric Youngdale ...
    const char* p = skipBlanks(line);
    std::string first = readWord(p);
    p = skipBlanks(p);
    std::string second = readWord(p);
    if (first.empty() || second.empty())
        return std::nullopt;
    return Mkisofs{first + " " + second, second.find("UTF-8") != std::string::npos};
}

bool ToolVersions::isMkisofsrcWarning(const char* line) {
    return strstr(line, ".mkisofsrc") != nullptr;
}

ToolVersions::Growisofs ToolVersions::parseGrowisofsLine(const char* line) {
    Growisofs result;
    const char* text = nullptr;
    // growisofs 5.9
    if (strncmp(line, "growisofs ", 10) == 0) {
        text = line + 10;
    } else if (strstr(line, "growisofs by")) {
        // * growisofs by <appro@fy.chalmers.se>, version 5.21,
        // * /usr/bin/growisofs by <appro@fy.chalmers.se>, version 7.1,
        const char* version = strstr(line, "version ");
        if (version)
            text = version + 8;
    }
    if (!text)
        return result;
    const char* p = text;
    if (!readNumber(p, result.major) || *p++ != '.' || !readNumber(p, result.minor))
        return result;
    result.text = text;
    size_t comma = result.text.find(',');
    if (comma != std::string::npos)
        result.text.resize(comma);
    result.verdict = (result.major > 5 || (result.major == 5 && result.minor >= 10))
                         ? Growisofs::Usable
                         : Growisofs::TooOld;
    return result;
}

std::optional<std::string> ToolVersions::mpg123Version(const char* line) {
    // Version 0.59r (1999/Jun/15). Written and copyrights by Michael Hipp.
    if (const char* p = matchLiteral(line, "Version ")) {
        std::string word = readWord(p);
        if (!word.empty())
            return word;
    }
    // Newer players write the word in lower case, indented, with a ";" after
    // the number: "\tversion 1.31.2; written and copyright by Michael Hipp and others"
    if (const char* p = matchLiteral(skipBlanks(line), "version ")) {
        std::string word = readWord(p);
        while (!word.empty() && (word.back() == ';' || word.back() == ','))
            word.pop_back();
        if (!word.empty())
            return word;
    }
    return std::nullopt;
}

std::optional<std::string> ToolVersions::ogg123Version(const char* line) {
    // ogg123 from vorbis-tools 1.4.2
    // A word, white space, then the text up to a colon.
    const char* p = skipBlanks(line);
    if (readWord(p).empty())
        return std::nullopt;
    p = skipBlanks(p);
    const char* end = strchr(p, ':');
    std::string text = end ? std::string(p, end) : std::string(p);
    if (text.empty())
        return std::nullopt;
    return text;
}

std::optional<std::string> ToolVersions::soxVersion(const char* line) {
    const char* colon = strchr(line, ':');
    if (!colon || colon == line)
        return std::nullopt;
    // sox: Version 12.17.4
    if (const char* p = matchLiteral(colon, ": Version ")) {
        std::string word = readWord(p);
        if (!word.empty())
            return word;
    }
    // SoX 14 names itself instead: "/usr/bin/sox:      SoX v14.4.2"
    if (const char* p = matchLiteral(colon, ": SoX v")) {
        std::string word = readWord(p);
        if (!word.empty())
            return word;
    }
    return std::nullopt;
}

namespace {

// The first two words of `text`, joined by a blank; empty with fewer.
std::string firstTwoWords(const std::string& text) {
    std::istringstream words(text);
    std::string name, version;
    if (!(words >> name >> version))
        return "";
    return name + " " + version;
}

}  // namespace

std::optional<std::string> ToolVersions::realProgram(const std::vector<std::string>& lines) {
    static const std::string kInFact = "In fact, this program is:";
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = lines[i].find(kInFact);
        if (at == std::string::npos)
            continue;
        std::string named = firstTwoWords(lines[i].substr(at + kInFact.size()));
        if (named.empty() && i + 1 < lines.size())
            named = firstTwoWords(lines[i + 1]);
        if (!named.empty())
            return named;
    }
    // Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd
    // Wodim 1.1.11
    if (lines.size() >= 2 && lines[0].rfind("Cdrecord-yelling-line", 0) == 0) {
        std::string named = firstTwoWords(lines[1]);
        if (!named.empty())
            return named;
    }
    return std::nullopt;
}
