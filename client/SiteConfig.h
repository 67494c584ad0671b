// The site file ~/.config/dravnel/client.conf (or $XDG_CONFIG_HOME/dravnel/
// client.conf): "name = value" lines, "#" comments. Names: server, user, ca,
// fingerprint, tls (on/off), password-file, and the burn defaults medium,
// speed, writer, verify (on/off).
#pragma once

#include <map>
#include <string>

class SiteConfig {
public:
    // Reads the site file when it exists; a malformed line raises
    // ClientError(usage) naming the file and line.
    static SiteConfig load();
    static SiteConfig parse(const std::string& text, const std::string& origin);
    static std::string defaultPath();

    std::string value(const std::string& name, const std::string& fallback = "") const;
    bool flag(const std::string& name, bool fallback = false) const;

private:
    std::map<std::string, std::string> values;
};
