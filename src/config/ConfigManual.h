// The manual page dravnel-config(5), written from the item table itself so
// that it lists every item with its real default and cannot drift from it.
#pragma once

#include <string>

class Config;

class ConfigManual {
public:
    // The page in mdoc form: every item of `config` in name order with its
    // type, default and description, then the older settings. `date` is the
    // page's date ("January 2, 2027"). `config` should be built with the
    // defaults of an installed machine (CONFIGDIR, BINDIR and the directory
    // variables unset): program defaults found in a directory the tool-path
    // rule searches are shown in the rule's first place, so the page is the
    // same whatever the build machine has installed.
    static std::string page(const Config& config, const std::string& date);

    // `text` made safe as mdoc body text: backslashes escaped, a line that
    // would begin with "." or "'" guarded, each sentence on a line of its own.
    static std::string escape(const std::string& text);
};
