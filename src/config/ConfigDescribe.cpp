// The text listing of the configuration: the body of a new configuration
// file and, as HTML, the configuration page.
#include <string>

#include "config/Config.h"
#include "foundation/Html.h"

namespace {

// Collects sections and entries in the file form or the HTML form.
class Listing {
public:
    explicit Listing(bool html) : html(html) {}

    // Only the file form puts blank lines around the title; there the titles' leading "#" comes
    // through unchanged.
    void section(const char* title) {
        if (html)
            text += std::string("<h2>") + title + "</h2>\n";
        else
            text += std::string("\n") + title + "\n\n";
    }
    // The page shows values as they are in the file, markup and page
    // variables (a logoURL's @SERVER@) included.
    void entry(const std::string& name, const std::string& value) {
        // The HTML form escapes the value but writes the name as it is, so callers must pass names
        // without markup characters, as the literals in describe are.
        if (html)
            text += name + " = " + Html::escape(value) + "<br>\n";
        else
            text += name + "=" + value + "\n";
    }
    void flag(const std::string& name, bool value) { entry(name, value ? "on" : "off"); }
    void number(const std::string& name, int value) { entry(name, std::to_string(value)); }

    std::string text;

private:
    bool html;
};

}  // namespace

// Mixes two sources: table items are fetched by name through their active values, older settings
// come from the plain fields. A name missing from the table makes itemIndex throw, so the caller
// gets no partial listing.
std::string Config::describe(bool html) const {
    Listing listing(html);
    auto active = [this](const char* name) {
        return ConfigItem::fileText(item(itemIndex(name)).activeValue);
    };
    auto activeEntry = [&](const char* name) { listing.entry(name, active(name)); };
    // The page shows the program that actually runs; the file keeps each
    // item's own value, so that a new file reads back to the defaults.
    auto programEntry = [&](const char* name, const char* tool) {
        // While simulating, toolPath can return the simulation program. Written to the file, that
        // path would stay as the tool's own setting after simulation is turned off.
        listing.entry(name, html ? toolPath(tool).str() : active(name));
    };

    listing.section("# 1. Features");
    for (const char* name : {"audioCDSupport", "cdrdao", "copySupport"})
        activeEntry(name);
    listing.flag("imageOnTheFly", imageOnTheFly);
    listing.flag("laser", laser);
    for (const char* name : {"MP3decoding", "simulation"})
        activeEntry(name);
    // Taken from the plain field and not through the item table, unlike the entries around it.
    listing.flag("useUTF8", mkisofsWithUTF8);
    activeEntry("verify");

    listing.section("# 2. Server");
    activeEntry("portNo");
    listing.number("statusPortNo", static_cast<int>(statusPortNo));
    activeEntry("maxOpenConnections");

    listing.section("# 3. Directories");
    for (const char* name : {"exportDir", "logDir", "projectsDir", "spoolDir"})
        activeEntry(name);

    listing.section("# 4. Cache");
    // The three MByte limits are read from the atomic cached copies, which follow the active
    // values only after refreshCachedCopies has run.
    listing.number("maxMBytesInSpoolDir", maxMBytesInSpoolDir.load());
    listing.number("maxMBytesPerSession", maxMBytesPerSession.load());
    activeEntry("maxOpenSessions");
    listing.number("reservedMBytes", reservedMBytes.load());

    listing.section("# 5. CD-ROM(s) and CD-writer(s)");
    activeEntry("defaultSpeed");
    listing.number("maxSpeed", writers.maxSpeed);
    activeEntry("useBurnFree");

    listing.section("# 6. Programs");
    programEntry("cdrdaoPath", "cdrdao");
    programEntry("cdrecordPath", "cdrecord");
    // With DVDSupport off these three lines are left out altogether, so a file created in that
    // state does not name the DVD programs.
    if (getActiveBoolean("DVDSupport")) {
        programEntry("dvd+rw-formatPath", "dvd+rw-format");
        programEntry("dvd+rw-mediainfoPath", "dvd+rw-mediainfo");
        programEntry("growisofsPath", "growisofs");
    }
    programEntry("mkisofsPath", "mkisofs");
    // The players and sox are listed with their own path in both forms, as toolPath is not asked
    // for them.
    activeEntry("mpg123Path");
    activeEntry("ogg123Path");
    programEntry("readcdPath", "readcd");
    activeEntry("soxPath");

    listing.section("# 7. Options");
    for (const char* name : {"anonymousUse", "cdrecordArgs", "debug", "defaultFilesDir",
                             "ejectOnDone", "ejectOnReservation"})
        activeEntry(name);
    // An unset address still gives a line, "#eMailOnError=root@localhost" in the file form, which
    // shows the setting's name and shape without setting it.
    if (eMailOnError)
        listing.entry("eMailOnError", eMailOnError->str());
    else
        listing.entry("#eMailOnError", std::string("root@localhost"));
    listing.number("logLevel", logLevel.load());
    activeEntry("logoURL");
    listing.number("maxCopies", maxCopies);
    activeEntry("mkisofsArgs");
    listing.entry("organization", organization.str());
    listing.flag("removeSessions", removeSessions);
    activeEntry("showUsers");
    listing.number("waitForCD", waitForCD);
    return listing.text;
}

std::string Config::describeHtml() const {
    return "<html>\n<head><title>Configuration of Dravnel</title></head><body>\n\n"
           "<h1># Configuration of Dravnel</h1>\n\n" +
           describe(true) + "</body>\n</html>\n";
}

// Uses the file value, so after an edit and before a reload it can differ from what describe
// lists. `index` must lie between 0 and itemCount() - 1.
std::string Config::itemLine(int index) const {
    return item(index).line();
}
