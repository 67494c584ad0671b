/*
 * Reads the client's settings into a map of names and texts. load finds the path and hands the
 * content to parse, which checks the names but not the values; value and flag interpret the texts
 * on lookup and return the caller's fallback for a name that was not set.
 */
#include "SiteConfig.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ExitStatus.h"

namespace {

std::string trimmed(const std::string& text) {
    // Dropping \r as well lets a file with CRLF line ends parse the same way.
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

}  // namespace

std::string SiteConfig::defaultPath() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // An empty XDG_CONFIG_HOME counts as unset.
    if (xdg && *xdg)
        return std::string(xdg) + "/dravnel/client.conf";
    const char* home = getenv("HOME");
    return std::string(home ? home : "") + "/.config/dravnel/client.conf";
}

SiteConfig SiteConfig::load() {
    const std::string path = defaultPath();
    std::ifstream in(path);
    // A file that cannot be opened gives an empty configuration, not an error, so every lookup
    // then returns its fallback.
    if (!in)
        return SiteConfig();
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), path);
}

SiteConfig SiteConfig::parse(const std::string& text, const std::string& origin) {
    static const char* known[] = {"server",        "user",   "ca",    "fingerprint", "tls",
                                  "password-file", "medium", "speed", "writer",      "verify"};
    SiteConfig config;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        const std::string where = origin + ":" + std::to_string(number);
        if (equals == std::string::npos)
            throw ClientError(ExitStatus::usage, where + ": expected name = value");
        std::string name = trimmed(line.substr(0, equals));
        bool valid = false;
        for (const char* k : known)
            valid = valid || name == k;
        if (!valid)
            throw ClientError(ExitStatus::usage, where + ": unknown setting \"" + name + "\"");
        // The first "=" splits the line, so a value may contain more of them. A "#" after a value
        // is kept as part of it, and a repeated name overwrites the earlier value.
        config.values[name] = trimmed(line.substr(equals + 1));
    }
    return config;
}

std::string SiteConfig::value(const std::string& name, const std::string& fallback) const {
    auto found = values.find(name);
    return found == values.end() ? fallback : found->second;
}

bool SiteConfig::flag(const std::string& name, bool fallback) const {
    auto found = values.find(name);
    if (found == values.end())
        return fallback;
    // Any other text, including "On" or an empty value, means false, even when the fallback is
    // true.
    return found->second == "on" || found->second == "yes" || found->second == "true" ||
           found->second == "1";
}
