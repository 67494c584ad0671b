/*
 * Writes the configuration manual page as one mdoc string, from top to bottom. Fixed passages
 * alternate with two generated lists: the items of the given Config in table order, then a
 * hand-kept list of older settings whose values come from members of that Config. Descriptions
 * pass through escape(), and values through defaultLine(), which escapes them word by word, so
 * that no text from the program is taken for a formatter request. Nothing is written to disk and
 * the Config is not changed. The fixed passages open and close the lists around the loops, so the
 * order of the appends is part of the page's syntax.
 */
#include "config/ConfigManual.h"

#include <string>
#include <vector>

#include "config/Config.h"

namespace {

// Where the tool-path rule may find a program when $BINDIR lacks it, and
// where it finds the installed drive simulator's programs.
const char* const kProgramDirs[] = {"/usr/bin", "/usr/local/bin", "/usr/libexec/Dravnel/sim",
                                    "/usr/local/libexec/Dravnel/sim"};

// Text is what remains when an item is neither boolean nor integer, so a further type of value
// would be shown as "text" until it gets a test of its own here.
std::string typeName(const ConfigItem& item) {
    if (item.isBoolean())
        return "boolean";
    if (item.isInteger())
        return "integer";
    return "text";
}

// The default as the page states it.
std::string defaultText(const ConfigItem& item) {
    // The default is read and not the active value, so settings taken from a configuration file do
    // not show up as defaults of the items.
    std::string value = ConfigItem::fileText(item.defaultValue);
    // Only texts can hold a path; booleans and integers are finished here.
    if (!item.isText())
        return value;
    const std::string name = item.name.str();
    // An item counts as a program when its name ends in "Path" with something before it:
    // cdrecordPath, cdrecordInternalPath and cdrecordSimulationPath do, CSSFile does not. The
    // length test comes first because size() - 4 would wrap around for a shorter name.
    const bool program = name.size() > 4 && name.compare(name.size() - 4, 4, "Path") == 0;
    if (program) {
        for (const char* dir : kProgramDirs) {
            // The slash at the end makes the directory match as a whole, so "/usr/binary/sox" is
            // not taken for a program in /usr/bin. What follows the prefix must hold no further
            // slash. "/usr/local/bin/sox" thus becomes "/usr/bin/sox", and
            // "/usr/libexec/Dravnel/sim/cdrecord-dummy" becomes "/usr/bin/cdrecord-dummy", while
            // "/usr/bin/extra/sox" stays as it is.
            const std::string prefix = std::string(dir) + "/";
            if (value.compare(0, prefix.size(), prefix) == 0 &&
                value.find('/', prefix.size()) == std::string::npos)
                return "/usr/bin/" + value.substr(prefix.size());
        }
    }
    // Texts that are no program paths end here, and so do programs outside the searched
    // directories; both are shown unchanged.
    return value;
}

// "Default:" and the value as a literal; every word guarded, so that none
// is read as a macro name.
std::string defaultLine(const std::string& value) {
    // An empty value has no word to hand to the literal macro, so the page says it in plain words.
    if (value.empty())
        return "Default: empty.\n";
    // The macro has to begin a line of its own, and its arguments follow on that same line. For
    // "-dao -overburn" the result is ".Ql \&-dao \&-overburn".
    std::string line = "Default:\n.Ql";
    size_t start = 0;
    while (start < value.size()) {
        size_t end = value.find(' ', start);
        if (end == std::string::npos)
            end = value.size();
        // Two blanks in a row, or one at the start, give an empty word, which is skipped; a run of
        // blanks therefore shows as a single one.
        if (end > start)
            line += " \\&" + ConfigManual::escape(value.substr(start, end - start));
        // After the last word, end is the size of the value, so start passes it and the loop
        // stops.
        start = end + 1;
    }
    return line + "\n";
}

// One entry of the older settings, which have no place in the item table. The name, type and
// description point to string literals; the value owns its text because it is put together from
// the Config at run time. The type is given as the word the page prints.
struct OlderSetting {
    const char* name;
    const char* type;
    std::string value;
    const char* description;
};

}  // namespace

std::string ConfigManual::escape(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // mdoc wants each sentence on a line of its own.
        if (c == ' ' && i > 0 && text[i - 1] == '.') {
            // The line break takes the place of the blank. The flag is set by hand since continue
            // skips the update at the end of the loop.
            out += '\n';
            lineStart = true;
            continue;
        }
        if (lineStart && (c == '.' || c == '\''))
            out += "\\&";
        // A bare backslash would start an escape sequence in the formatter; "\e" prints one
        // instead.
        if (c == '\\')
            out += "\\e";
        else
            out += c;
        // A line break already in the text also opens a line, so what follows it is guarded in the
        // same way.
        lineStart = c == '\n';
    }
    return out;
}

// The date goes into the page as given, without escaping. The older settings show whatever the
// Config holds at the time of the call, so one that has read configuration files would have its
// settings printed there as defaults.
std::string ConfigManual::page(const Config& config, const std::string& date) {
    std::string page;
    // The mdoc prologue must open the page in this order: date, title, system.
    page += ".Dd " + date + "\n";
    page += ".Dt DRAVNEL-CONFIG 5\n.Os\n";
    page += ".Sh NAME\n.Nm dravnel-config\n.Nd configuration file of the Dravnel server\n";
    page += ".Sh SYNOPSIS\n.Pa /etc/Dravnel/config\n.Pp\n.Pa /etc/Dravnel/config-root\n";
    // A raw string keeps backslashes and line breaks as typed. It ends with a line break, so the
    // next append starts on a fresh line, as a macro must. The list opened by its last line stays
    // open for the item loop.
    page += R"(.Sh DESCRIPTION
.Xr Dravnel 8
reads its settings from the main file
.Pa config
and then from the root file
.Pa config-root
beside it.
Only the root file may name the user and group the daemon runs as, and a
setting of the main file cannot be set again in the root file.
The web configuration editor rewrites the main file and never the root file.
.Pp
Each line holds a name and a value, separated by
.Ql = ,
by blanks or by both; a line with
.Ql #
in its first column is a comment.
Names are matched without regard to case.
Boolean values are
.Ql on
or
.Ql off
.Po also
.Ql true ,
.Ql false ,
.Ql 1 ,
.Ql 0
.Pc ,
integers are decimal, texts run to the end of the line.
A missing main file is created with the defaults at start-up.
.Pp
The daemon reads the files again on
.Dv SIGUSR1
.Pq Ic systemctl reload dravnel
once no session is open, and after the editor saved them.
A setting whose line was removed then returns to its default.
.Pp
A program path that is not set is the program in
.Ev BINDIR
.Pq Pa /usr/bin ;
when it is not there, in
.Pa /usr/bin
or
.Pa /usr/local/bin .
A simulation program is looked for in the same places and then in the
installed drive simulator's directory
.Pa libexec/Dravnel/sim
below
.Pa /usr
or
.Pa /usr/local .
The environment variables
.Ev CONFIGDIR ,
.Ev TOOLSDIR ,
.Ev EXPORTDIR ,
.Ev HTTPDIR ,
.Ev LOGDIR ,
.Ev PROJECTSDIR
and
.Ev SPOOLDIR
replace the directories in the defaults below.
.Sh ITEMS
.Bl -tag -width Ds
)";
    for (int i = 0; i < config.itemCount(); ++i) {
        // The name is tested below for the prefix "device." including the dot, so the built-in
        // item "devices" is still listed.
        const ConfigItem& item = config.item(i);
        // Device items are made per writer, not at construction.
        if (item.name.str().rfind("device.", 0) == 0)
            continue;
        // The tag line reads, for instance, ".It Cm burnProof Pq boolean", which prints the type
        // in parentheses after the name.
        page += ".It Cm " + escape(item.name.str()) + " Pq " + typeName(item) + "\n";
        // Without this test an item with no description would leave an empty line in the mdoc
        // source.
        if (!item.description().empty())
            page += escape(item.description()) + "\n";
        page += defaultLine(defaultText(item));
    }
    // Closes the item list before the new subsection starts. In the second pattern "\&." keeps the
    // lone dot from being treated as punctuation by the macro.
    page += R"(.El
.Ss Writer settings
Integer items whose names begin with
.Ql device.
are made for each writer that is found:
.Sm off
.Cm device. Ar key Cm .priority
.Sm on
orders the writers (0 leaves one unused) and
.Sm off
.Cm device. Ar key Cm \&. Ar medium
.Sm on
is the highest speed for a medium.
)";
    // While the flag is set, the page prints the name kept in unknownUserName instead of userName;
    // the group below follows the same rule.
    const String& user = config.userUnknown ? config.unknownUserName : config.userName;
    const String& group = config.groupUnknown ? config.unknownGroupName : config.groupName;
    // The entries are printed in the order written here, so a new one has to be put at its place
    // in the alphabet by hand. An empty value, as for homeDir, comes out as "Default: empty."
    const std::vector<OlderSetting> older = {
        {"eMailOnError", "text", "", "The address that error mails go to."},
        {"group", "text", group.str(),
         "The group the daemon runs as; read from the root file only."},
        {"homeDir", "text", "", "The HOME of the programs the daemon runs."},
        {"imageOnTheFly", "boolean", config.imageOnTheFly ? "on" : "off",
         "Images are written while they are built, without an image file."},
        {"laser", "boolean", config.laser ? "on" : "off",
         "Off makes every write a simulated one, with the laser off."},
        {"maxCopies", "integer", std::to_string(config.maxCopies),
         "The most copies one job may ask for."},
        {"organization", "text", config.organization.str(),
         "The organization named in the publisher field of disc images."},
        {"removeSessions", "boolean", config.removeSessions ? "on" : "off",
         "A session's files are removed when it is closed."},
        {"statusPortNo", "integer", std::to_string(config.statusPortNo),
         "A second port that sends browsers on to the status page; 0 opens none. "
         "A change needs a restart."},
        {"user", "text", user.str(), "The user the daemon runs as; read from the root file only."},
        {"waitForCD", "integer", std::to_string(config.waitForCD),
         "Minutes a reserved writer waits for its disc."},
    };
    // This opens a second list, which the passage after the loop closes.
    page +=
        ".Sh OLDER SETTINGS\nThese lines are read as before, but the web editor does not "
        "show them.\n.Bl -tag -width Ds\n";
    for (const OlderSetting& setting : older) {
        page += std::string(".It Cm ") + setting.name + " Pq " + setting.type + "\n";
        page += escape(setting.description) + "\n" + defaultLine(setting.value);
    }
    page += R"(.El
.Sh FILES
.Bl -tag -width Ds -compact
.It Pa /etc/Dravnel/config
the main file
.It Pa /etc/Dravnel/config-root
the root file
.It Pa /etc/Dravnel/accounts
the accounts, see
.Xr Dvluseradd 8
.It Pa /etc/Dravnel/password
the administrator's password of the web editor
.It Pa /etc/Dravnel/mime.types
types of served files; without it
.Pa /etc/mime.types
.El
.Sh SEE ALSO
.Xr Dravnel 8 ,
.Xr Dvlpasswd 8 ,
.Xr Dvluseradd 8
)";
    return page;
}
