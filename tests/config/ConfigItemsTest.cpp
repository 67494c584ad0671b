// The item table: defaults, order and search, typed lookups, device items
// and the table limit, the recorded error and the tool paths.
#include <strings.h>
#include <sys/stat.h>

#include <functional>
#include <tuple>

#include "ConfigTesting.h"

using namespace configtest;

namespace {

// Checks the item table that Config builds before any file is read. Each item holds a default, an
// editor, a file and an active value, which start out equal and are then changed one at a time,
// directly or through setFromLine. The tests follow the names through findItem and itemIndex to
// the typed lookups and on to toolPath, which picks a program's path from the active values.
// Defaults that are directories depend on environment variables, so those must be set or unset
// before fresh() is called. Two tests at the end of the first part call the static path helpers
// without a Config.
class ConfigItems : public ConfigTest {};

TEST_F(ConfigItems, DefaultsOfEachKindOfItem) {
    auto config = fresh();
    // The paths under dir come from variables such as BINDIR that are set for these tests; the
    // next test unsets them to reach the built-in paths.
    const std::pair<const char*, std::string> cases[] = {
        {"allowPasswordsOverHTTP", "off"},
        {"anonymousUse", "on"},
        {"askForProjectInfo", "off"},
        {"binDir", dir / "bin"},
        {"cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc"},
        {"cdrecordArgs", ""},
        {"cdrecordInternalPath", dir / "tools/cdrecord"},
        {"mkisofsInternalPath", dir / "tools/mkisofs"},
        {"CSSFile", "/default.css"},
        {"defaultFilesDir", dir / "default_files"},
        {"defaultSpeedCD-RW", "4"},
        {"devices", "auto"},
        {"exportDir", dir / "export"},
        {"feature.calculateMD5", "2"},
        {"gracetime", "9"},
        {"httpDir", dir / "http"},
        {"logDir", dir / "log"},
        {"logLevel", "1"},
        {"logoURL", "http://@SERVER@:@PORT@/penguin.png"},
        {"maxMBytesInSpoolDir", "4000"},
        {"maxOpenSessions", "3"},
        {"mpg123Args", "-q -r 44100 -s --stereo -"},
        {"password", ""},
        {"portNo", "12411"},
        {"projectsDir", dir / "projects"},
        {"SkivaraDir", "Skivara"},
        {"spoolDir", dir / "spool"},
        {"transferLimitMB", "5000"},
        {"verify", "2"},
        {"writeProtection", "on"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const ConfigItem& item = config->item(config->itemIndex(name));
        // All four values must start equal, so that an item no line mentions reads the same from
        // whichever value is asked. fileText turns each into the text used in the file, with
        // booleans as on and off.
        for (const auto* value :
             {&item.defaultValue, &item.editorValue, &item.fileValue, &item.activeValue})
            EXPECT_EQ(ConfigItem::fileText(*value), expected);
        // -1 means that no line has set the item, which leaves it free for the first one.
        EXPECT_EQ(item.lineNumber, -1);
        EXPECT_EQ(item.editorMessage.str(), "");
    }
}

TEST_F(ConfigItems, DirectoriesFallBackWhenTheVariablesAreUnset) {
    // The defaults are worked out when the Config is made, so the variables have to be gone before
    // fresh() runs. Without TOOLSDIR, the internal tools are expected in /var/Dravnel/bin.
    ScopedEnvironment unset({{"BINDIR", std::nullopt},
                             {"TOOLSDIR", std::nullopt},
                             {"EXPORTDIR", std::nullopt},
                             {"HTTPDIR", std::nullopt},
                             {"LOGDIR", std::nullopt},
                             {"PROJECTSDIR", std::nullopt},
                             {"SPOOLDIR", std::nullopt}});
    auto config = fresh();
    const std::pair<const char*, const char*> cases[] = {
        {"binDir", "/usr/bin"},
        {"exportDir", "/var/Dravnel/export"},
        {"httpDir", "/var/Dravnel/http"},
        {"logDir", "/var/log/Dravnel"},
        {"projectsDir", "/var/Dravnel/projects"},
        {"spoolDir", "/var/spool/Dravnel"},
        {"readcdInternalPath", "/var/Dravnel/bin/readcd"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(config->getActiveValue(name).str(), expected) << name;
}

TEST_F(ConfigItems, TableHoldsTheItemsSortedAndFindsThemInAnyCase) {
    auto config = fresh();
    // Adding or removing an item changes this number, and with it the counts in
    // InsertingAnExistingNameIsRefused and in the line tests, where one device item makes it 86.
    ASSERT_EQ(config->itemCount(), 85);
    // Strictly less, ignoring case, checks two rules at once: the items are sorted, and no two
    // names differ in case alone.
    for (int i = 1; i < config->itemCount(); ++i)
        EXPECT_LT(strcasecmp(config->item(i - 1).name.cstr(), config->item(i).name.cstr()), 0);
    for (int i = 0; i < config->itemCount(); ++i) {
        std::string name = config->item(i).name.str();
        std::string upper = name, lower = name;
        // toupper is undefined for negative values, which a plain char may hold, hence the cast to
        // unsigned char.
        for (char& c : upper)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(config->findItem(upper.c_str()), i) << name;
        EXPECT_EQ(config->findItem(lower.c_str()), i) << name;
    }
    // findItem reports an unknown name with -1, whereas itemIndex and the typed lookups throw.
    EXPECT_EQ(config->findItem("nosuchitem"), -1);
    EXPECT_EQ(config->findItem(""), -1);
    EXPECT_EQ(config->getActiveValue("HttpDir").str(), dir / "http");
}

TEST_F(ConfigItems, TypedLookupsRefuseMissingAndMistypedItems) {
    auto config = fresh();
    // There are two kinds of refusal. An unknown name is quoted in the message; an item of the
    // wrong type gives the name of the lookup instead. getActiveValue and getDefaultValue want a
    // string item, so portNo, an integer, and SSL, a boolean, are both refused.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[&] { config->getActiveValue("noSuchItem"); }, "noSuchItem does not exist"},
        {[&] { config->getActiveBoolean("nothing"); }, "nothing does not exist"},
        {[&] { config->getActiveInt("nothing"); }, "nothing does not exist"},
        {[&] { config->itemIndex("nothing"); }, "nothing does not exist"},
        {[&] { config->getActiveValue("portNo"); }, "invalid item in getActiveValue"},
        {[&] { config->getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
        {[&] { config->getActiveInt("SSL"); }, "invalid item in getActiveInt"},
        {[&] { config->getDefaultValue("SSL"); }, "invalid item in getDefaultValue"},
        {[&] { config->getEditorBoolean("logDir"); }, "invalid item in getEditorBoolean"},
        {[&] { config->getEditorBoolean("nothing"); }, "nothing does not exist"},
    };
    for (const auto& [lookup, message] : cases)
        EXPECT_EQ(thrownMessage(lookup), message);

    EXPECT_EQ(config->getActiveInt("PORTNO"), 12411);
    EXPECT_TRUE(config->getActiveBoolean("ssl"));
    EXPECT_EQ(config->getDefaultValue("binDir").str(), dir / "bin");
}

TEST_F(ConfigItems, LookupsReadTheirOwnValue) {
    auto config = fresh();
    ConfigItem& ssl = config->item(config->itemIndex("SSL"));
    // Changing one of the four values must leave the others alone: the editor lookup sees false
    // while the active value stays true.
    ssl.editorValue = Boolean(false);
    EXPECT_FALSE(config->getEditorBoolean("SSL"));
    EXPECT_TRUE(config->getActiveBoolean("SSL"));

    ConfigItem& bin = config->item(config->itemIndex("binDir"));
    bin.activeValue = String("/opt/bin");
    EXPECT_EQ(config->getActiveValue("binDir").str(), "/opt/bin");
    EXPECT_EQ(config->getDefaultValue("binDir").str(), dir / "bin");

    // The useUTF8 box follows what mkisofs can do, not the item.
    config->mkisofsWithUTF8 = true;
    EXPECT_TRUE(config->getEditorBoolean("useUTF8"));
    config->mkisofsWithUTF8 = false;
    // The item is set to true so that the false below can come from mkisofsWithUTF8 alone.
    config->item(config->itemIndex("useUTF8")).editorValue = Boolean(true);
    EXPECT_FALSE(config->getEditorBoolean("useUTF8"));
}

TEST_F(ConfigItems, InsertingAnExistingNameIsRefused) {
    auto config = fresh();
    // Names are compared without regard to case, so "PORTno" clashes with portNo. The message
    // quotes the new spelling, and the refused item must not stay in the table.
    EXPECT_EQ(thrownMessage(
                  [&] { config->insertItem(std::make_unique<ConfigItem>("PORTno", Integer(1))); }),
              "PORTno already exists");
    EXPECT_EQ(config->itemCount(), 85);
}

TEST_F(ConfigItems, DeviceItemsGrowTheTableUpToItsLimit) {
    auto config = fresh();
    int added = 0;
    while (config->itemCount() < Config::kMaxItems) {
        // The counter makes each name new, starting with "device.W1000-1.CD", so every pass adds
        // exactly one item and the loop reaches the limit.
        std::string name = "device.W" + std::to_string(1000 + added++) + "-1.CD";
        config->setFromLine(1, name.c_str(), "8");
    }
    // One name more than the table can take has to throw and leave no trace: the count stays at
    // the limit and the name cannot be found.
    std::string refused = thrownMessage([&] { config->setFromLine(1, "device.Z-1.CD", "8"); });
    EXPECT_NE(refused.find("device.Z-1.CD"), std::string::npos) << refused;
    EXPECT_EQ(config->itemCount(), Config::kMaxItems);
    EXPECT_EQ(config->findItem("device.Z-1.CD"), -1);
    // Each insertion has to keep the order, also when the table is full.
    for (int i = 1; i < config->itemCount(); ++i)
        EXPECT_LT(strcasecmp(config->item(i - 1).name.cstr(), config->item(i).name.cstr()), 0);
    // Items already in the table still take lines.
    config->setFromLine(2, "device.W1000-1.CD", "4");
    EXPECT_EQ(fileText(*config, "device.W1000-1.CD"), "4");
}

TEST_F(ConfigItems, SetErrorKeepsTheHeaviestError) {
    struct Step {
        int level;
        const char* message;
        int expectedLevel;
        const char* expectedText;
    };
    // The steps act on one object, so their order matters. A message replaces the recorded one if
    // its level is higher: 100 takes the place of 95, but a second 95 or a second 100 changes
    // nothing, so the first of the heaviest errors is kept.
    const Step steps[] = {
        {95, "Reload config pending", 95, "Reload config pending"},
        {95, "second notice", 95, "Reload config pending"},
        {100, "spoolDir /x does not exist", 100, "spoolDir /x does not exist"},
        {95, "Reload config pending", 100, "spoolDir /x does not exist"},
        {100, "another error", 100, "spoolDir /x does not exist"},
    };
    auto config = fresh();
    EXPECT_EQ(config->errorLevel, 0);
    for (const Step& step : steps) {
        config->setError(step.level, String(step.message), String("help"));
        EXPECT_EQ(config->errorLevel, step.expectedLevel) << step.message;
        EXPECT_EQ(config->errorText.str(), step.expectedText) << step.message;
    }
}

TEST_F(ConfigItems, ToolPathChoosesTheProgramToRun) {
    auto config = fresh();
    auto active = [&](const char* name) { return config->getActiveValue(name).str(); };
    // A tool's path is in an item named after it, ending in InternalPath for four of these tools
    // and in Path for the other two.
    const std::pair<const char*, const char*> normal[] = {
        {"cdrecord", "cdrecordInternalPath"}, {"cdrdao", "cdrdaoInternalPath"},
        {"mkisofs", "mkisofsInternalPath"},   {"readcd", "readcdInternalPath"},
        {"growisofs", "growisofsPath"},       {"verify", "verifyPath"},
    };
    for (const auto& [tool, item] : normal)
        EXPECT_EQ(config->toolPath(tool).str(), active(item)) << tool;

    // Simulation is decided by the active value. It moves cdrecord, cdrdao and growisofs to their
    // simulation programs, while mkisofs, readcd and dvd+rw-mediainfo keep their usual ones.
    config->item(config->itemIndex("simulation")).activeValue = Boolean(true);
    const std::pair<const char*, const char*> simulated[] = {
        {"cdrecord", "cdrecordSimulationPath"},   {"cdrdao", "cdrdaoSimulationPath"},
        {"mkisofs", "mkisofsInternalPath"},       {"readcd", "readcdInternalPath"},
        {"growisofs", "growisofsSimulationPath"}, {"dvd+rw-mediainfo", "dvd+rw-mediainfoPath"},
    };
    for (const auto& [tool, item] : simulated)
        EXPECT_EQ(config->toolPath(tool).str(), active(item)) << tool;
    // For an unknown tool the name tried last is the tool's name with "Path" added, and the failed
    // lookup of that item is what gets reported.
    EXPECT_EQ(thrownMessage([&] { config->toolPath("nosuchtool"); }),
              "nosuchtoolPath does not exist");
}

TEST(ToolDefaultPath, BinDirFallsBackToTheStandardDirectories) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "present", "", 0755);
    ScopedEnvironment environment({{"BINDIR", dir.path()}, {"TOOLSDIR", dir / "tools"}});
    struct stat status;
    // Not every system has a shell at this place, so the check that relies on it is made
    // conditional.
    bool shInUsrBin = stat("/usr/bin/sh", &status) == 0;

    // A program present in BINDIR wins. One found nowhere still gets a path in BINDIR, so the
    // result is a usable name and never empty. sh, missing from BINDIR, is taken from /usr/bin if
    // it is there.
    EXPECT_EQ(Config::toolDefaultPath("BINDIR", "/usr/bin", "present"), dir / "present");
    EXPECT_EQ(Config::toolDefaultPath("BINDIR", "/usr/bin", "no-such-tool-here"),
              dir / "no-such-tool-here");
    if (shInUsrBin) {
        EXPECT_EQ(Config::toolDefaultPath("BINDIR", "/usr/bin", "sh"), "/usr/bin/sh");
    }
    // Only BINDIR has fall-backs.
    EXPECT_EQ(Config::toolDefaultPath("TOOLSDIR", "/var/Dravnel/bin", "sh"), dir / "tools/sh");

    // This lies on top of the first environment and is destroyed before it, so the two are undone
    // in reverse order. With BINDIR unset, the second argument serves as the directory.
    ScopedEnvironment unset({{"BINDIR", std::nullopt}});
    EXPECT_EQ(Config::toolDefaultPath("BINDIR", "/usr/bin", "no-such-tool-here"),
              "/usr/bin/no-such-tool-here");
}

TEST(JoinPath, DropsTrailingSlashes) {
    // Trailing slashes are dropped from the joined path, but a result that would be nothing else
    // stays "/", even for two empty parts.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/etc/Dravnel", "config", "/etc/Dravnel/config"},
        {"/etc/Dravnel", "dir/", "/etc/Dravnel/dir"},
        {"/", "", "/"},
        {"", "", "/"},
        {"/a", "", "/a"},
    };
    for (const auto& [dir, name, expected] : cases)
        EXPECT_EQ(Config::joinPath(dir, name), expected) << dir << " + " << name;
}

}  // namespace

namespace {

// Every item says what it does (the editor shows it beside the field), and
// a device item made on demand shares the device items' text.
TEST_F(ConfigItems, EveryItemHasADescription) {
    auto config = fresh();
    for (int i = 0; i < config->itemCount(); ++i)
        EXPECT_FALSE(config->item(i).description().empty()) << config->item(i).name.str();
    // These items are built outside the table, so the description must depend on the name itself.
    // The unknown name shows that a missing text comes back empty, which gives the loop above its
    // meaning.
    EXPECT_FALSE(ConfigItem("device.0,1,0.CD-R", Integer(8)).description().empty());
    EXPECT_TRUE(ConfigItem("noSuchItem", Integer(8)).description().empty());
}

}  // namespace
