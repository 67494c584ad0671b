// Single configuration lines: how a line splits into name and value, and
// what each kind of name does to a fresh configuration.
#include <cstdlib>
#include <functional>

#include "ConfigTesting.h"

using namespace configtest;

namespace {

// Takes single lines through the two steps of reading: Config::splitLine cuts a line into name and
// value or reports that there is nothing to use, and setFromLine applies the pair to a
// configuration. The first part runs splitLine alone over a list of cases. The ConfigLines tests
// join both steps in apply and compare the message thrown, if there is one, and the state left
// behind. No file is read and nothing is activated, so a line shows up in the file value while the
// active value keeps its default.
struct SplitCase {
    const char* line;
    bool used;
    const char* name;
    const char* value;
};

class SplitLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitLine, GivesNameAndValue) {
    const SplitCase& c = GetParam();
    // Both strings start with leftover text, so a splitLine that forgot to clear the value for a
    // line such as "debug" would be caught.
    std::string name = "stale", value = "stale";
    ASSERT_EQ(Config::splitLine(c.line, name, value), c.used);
    // For a line that is not used, the name and value have no agreed content and are not compared.
    if (!c.used)
        return;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
}

// Blanks and '=' between name and value are skipped as one run, so "verify==3" gives "3", but an
// '=' inside the value is kept, as in "-a = b". Blanks and "\r" at the end are cut. A hash is a
// comment in the first column alone. "=value" still counts as used, with an empty name, whereas a
// line of nothing but blanks and '=' does not.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitLine,
    ::testing::Values(
        SplitCase{"verify 3\n", true, "verify", "3"}, SplitCase{"verify=3\n", true, "verify", "3"},
        SplitCase{"verify = 3\n", true, "verify", "3"},
        SplitCase{"  verify==3\n", true, "verify", "3"},
        SplitCase{"\tverify\t=\t3", true, "verify", "3"}, SplitCase{"#verify=3\n", false, "", ""},
        SplitCase{"  #verify=3\n", true, "#verify", "3"},
        SplitCase{"organization=Big Company  \t\n", true, "organization", "Big Company"},
        SplitCase{"mkisofsArgs=-a = b\n", true, "mkisofsArgs", "-a = b"},
        SplitCase{"laser=on\r\n", true, "laser", "on"}, SplitCase{"debug=\n", true, "debug", ""},
        SplitCase{"debug\n", true, "debug", ""}, SplitCase{"=value\n", true, "", "value"},
        SplitCase{"\n", false, "", ""}, SplitCase{"", false, "", ""},
        SplitCase{" \t = \t\n", false, "", ""}));

class ConfigLines : public ConfigTest {
protected:
    ConfigLines() : config(fresh()) {}
    // Splits the line and applies it; the thrown message, or "".
    std::string apply(const char* line, int lineNumber = 1) {
        std::string name, value;
        // An unused line and an accepted one both give "", so a test that expects "" should also
        // check the effect if the difference matters.
        if (!Config::splitLine(line, name, value))
            return "";
        std::string message =
            thrownMessage([&] { config->setFromLine(lineNumber, name.c_str(), value.c_str()); });
        // thrownMessage returns this text when nothing was thrown; the comparison must match it
        // exactly, or each accepted line would look like an error.
        return message == "<no exception>" ? "" : message;
    }
    std::unique_ptr<Config> config;
};

TEST_F(ConfigLines, EquivalentFormsSetTheItem) {
    for (const char* line : {"verify 3", "verify=3", "verify = 3", "  verify==3", "VERIFY=3"}) {
        // This hides the fixture's config on purpose of each form: a second verify line on the
        // same object would be refused as already set.
        auto config = fresh();
        std::string name, value;
        ASSERT_TRUE(Config::splitLine(line, name, value));
        config->setFromLine(4, name.c_str(), value.c_str());
        EXPECT_EQ(fileText(*config, "verify"), "3") << line;
        EXPECT_EQ(config->item(config->itemIndex("verify")).lineNumber, 4) << line;
        // Reading sets file values; the active value waits for activation.
        EXPECT_EQ(activeText(*config, "verify"), "2") << line;
    }
}

TEST_F(ConfigLines, ItemValuesAreParsedByType) {
    struct Case {
        const char* line;
        const char* item;
        const char* expected;  // file value afterwards
        const char* error;
    };
    // A refused value leaves the file value at its default, and "12x" is refused as a whole, not
    // read as 12. The word on counts as 1 for an integer item, and auto gives maxOpenSessions its
    // default of 3.
    const Case cases[] = {
        {"LOGLEVEL=4", "logLevel", "4", ""},
        {"simulation=TRUE", "simulation", "on", ""},
        {"ejectOnDone=0", "ejectOnDone", "off", ""},
        {"simulation=yes", "simulation", "off", "invalid boolean"},
        {"portNo=12x", "portNo", "12411", "invalid integer <12x>"},
        {"portNo=on", "portNo", "1", ""},
        {"httpDir=/srv/http", "httpDir", "/srv/http", ""},
        {"maxOpenSessions=auto", "maxOpenSessions", "3", ""},
        {"maxOpenSessions=5", "maxOpenSessions", "5", ""},
    };
    for (const Case& c : cases) {
        // Several cases set the same item, so each needs a configuration that no line has touched.
        config = fresh();
        EXPECT_EQ(apply(c.line), c.error) << c.line;
        EXPECT_EQ(fileText(*config, c.item), c.expected) << c.line;
    }
}

TEST_F(ConfigLines, SecondLineForAnItemIsRefused) {
    EXPECT_EQ(apply("logLevel=3", 2), "");
    // The refusal compares names without regard to case, quotes the new spelling and gives the
    // line of the first setting, whose value stays.
    EXPECT_EQ(apply("LogLevel=4", 5), "LogLevel already set in line 2");
    EXPECT_EQ(fileText(*config, "logLevel"), "3");
}

TEST_F(ConfigLines, OlderAndRetiredNames) {
    struct Case {
        const char* line;
        const char* error;
        // Left null where the message and the item count say enough.
        std::function<bool(const Config&)> effect;
    };
    // Some old names are accepted without effect: maxSpeed=48 leaves writers.maxSpeed at 8. Others
    // are refused with a hint. Unlike item names, the "device." prefix must be in lower case.
    // Plain integer settings are stricter than integer items: waitForCD=on is refused, though
    // portNo=on gives 1. statusPortNo keeps 16 bits, so 70000 becomes 70000 - 65536 = 4464.
    const Case cases[] = {
        {"maxSpeed=48", "", [](const Config& c) { return c.writers.maxSpeed == 8; }},
        {"maxVerifySpeed 4", "", [](const Config& c) { return c.findItem("maxVerifySpeed") < 0; }},
        {"imageFile=/tmp/x.iso", "now internal, remove line", nullptr},
        {"maxStoreMBs=100", ": use maxMBytesInSpoolDir (see Dravnel/config.eg)", nullptr},
        {"noSuchName=1", "unknown symbol", nullptr},
        {"  #verify=3", "unknown symbol", nullptr},
        {"DEVICE.x-1.CD=4", "unknown symbol", nullptr},
        {"CDwriters=0,0,0", "", nullptr},
        {"cdrecordDevArg=0,0,0", "", nullptr},
        {"CDROMs=/dev/cdrom", "", nullptr},
        // Older names match without regard to case, as item names do.
        {"cdwriter=0,0,0", "", nullptr},
        {"CDROM=/dev/sr0", "", nullptr},
        {"MAXSPEED=4", "", [](const Config& c) { return c.findItem("maxSpeed") < 0; }},
        {"LASER=off", "", [](const Config& c) { return !c.laser; }},
        {"eMailOnError=admin@example.org", "",
         [](const Config& c) {
             // The optional is tested first, because reading an empty one is undefined.
             return c.eMailOnError && c.eMailOnError->str() == "admin@example.org";
         }},
        {"imageOnTheFly=off", "", [](const Config& c) { return !c.imageOnTheFly; }},
        {"laser=Off", "", [](const Config& c) { return !c.laser; }},
        {"removeSessions=1", "", [](const Config& c) { return c.removeSessions; }},
        {"laser=maybe", "invalid boolean", [](const Config& c) { return c.laser; }},
        {"maxCopies= 12", "", [](const Config& c) { return c.maxCopies == 12; }},
        {"maxCopies=+7", "", [](const Config& c) { return c.maxCopies == 7; }},
        {"maxCopies=12x", "invalid integer value",
         [](const Config& c) { return c.maxCopies == 10; }},
        {"maxCopies=", "invalid integer value", nullptr},
        {"waitForCD=-3", "", [](const Config& c) { return c.waitForCD == -3; }},
        {"waitForCD=on", "invalid integer value", nullptr},
        {"statusPortNo=8080", "", [](const Config& c) { return c.statusPortNo == 8080; }},
        {"statusPortNo=70000", "", [](const Config& c) { return c.statusPortNo == 70000 - 65536; }},
        {"organization=Acme Ltd", "",
         [](const Config& c) { return c.organization.str() == "Acme Ltd"; }},
        {"user=root", "",
         [](const Config& c) { return c.userName.str() == "root" && c.userId == 0; }},
        {"group=root", "",
         [](const Config& c) { return c.groupName.str() == "root" && c.groupId == 0; }},
        {"user=no-such-user-here", "Unknown user: no-such-user-here", nullptr},
        {"group=no-such-group-here", "Unknown group: no-such-group-here", nullptr},
    };
    for (const Case& c : cases) {
        config = fresh();
        EXPECT_EQ(apply(c.line), c.error) << c.line;
        // Calling an empty std::function throws, so the cases without an effect are skipped here.
        if (c.effect) {
            EXPECT_TRUE(c.effect(*config)) << c.line;
        }
        // None of these names may add an item to the table.
        EXPECT_EQ(config->itemCount(), 85) << c.line;
    }
}

TEST_F(ConfigLines, UserAndGroupOnlyFromTheRootFile) {
    // Values that no lookup of root would give, so any change by the lines below would show.
    config->userName = "dravnel-test";
    config->userId = 4711;
    // Set by hand to act as if the main file were being read. Even the unknown group then raises
    // no error.
    config->readingMainFile = true;
    EXPECT_EQ(apply("user=root"), "");
    EXPECT_EQ(apply("group=no-such-group-here"), "");
    EXPECT_EQ(config->userName.str(), "dravnel-test");
    EXPECT_EQ(config->userId, 4711);
}

TEST_F(ConfigLines, HomeDirIsKeptForTheTools) {
    // HOME gets a known value, so the last check can tell that applying homeDir left it untouched.
    ScopedEnvironment home({{"HOME", std::string("/somewhere")}});
    EXPECT_EQ(apply("homeDir=/home/burner"), "");
    ASSERT_TRUE(config->homeDir);
    EXPECT_EQ(config->homeDir->str(), "/home/burner");
    // The daemon's own environment is never changed while threads may run.
    EXPECT_STREQ(getenv("HOME"), "/somewhere");
}

TEST_F(ConfigLines, OlderLogSwitchesRaiseTheLogLevel) {
    struct Case {
        std::vector<const char*> lines;
        int cachedLevel;
        const char* expected;
        const char* lastError = "";  // what the last line raises
    };
    // Each switch stands for a level: logRequests 3, logVerbose 4, logSubProcess 5. The highest
    // one wins in either order, and a logLevel of 7 from an earlier line is not lowered. A switch
    // counts only if it is above the cached level too: with 3 cached, logRequests leaves the file
    // value at 1, while with 4 cached, logSubProcess still gives 5.
    const Case cases[] = {
        {{"logRequests=on"}, 1, "3"},
        {{"logVerbose=true"}, 1, "4"},
        {{"logSubProcess=1"}, 1, "5"},
        {{"logRequests=on", "logSubProcess=on"}, 1, "5"},
        {{"logSubProcess=on", "logRequests=on"}, 1, "5"},
        {{"logVerbose=off"}, 1, "1"},
        // A switch that is no boolean is a bad line like any other.
        {{"logVerbose=garbage"}, 1, "1", "invalid boolean"},
        {{"logRequests=on", "logSubProcess="}, 1, "3", "invalid boolean"},
        {{"logRequests=on"}, 3, "1"},
        {{"logSubProcess=on"}, 4, "5"},
        {{"logLevel=7", "logVerbose=on"}, 1, "7"},
    };
    for (const Case& c : cases) {
        config = fresh();
        // Sets the plain member alone; the item's file value still starts at 1, which is why the
        // two can differ in these cases.
        config->logLevel = c.cachedLevel;
        // Only the last line of a case may raise an error; those before it must be accepted.
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(apply(c.lines[i]), i + 1 == c.lines.size() ? c.lastError : "") << c.lines[i];
        EXPECT_EQ(fileText(*config, "logLevel"), c.expected) << c.lines.front();
        // The switches leave a later logLevel line free.
        if (c.lines.size() == 1) {
            // A switch changes the file value without recording its line. Cases of several lines
            // are left out, as one of them has a real logLevel line, which does record it.
            EXPECT_EQ(config->item(config->itemIndex("logLevel")).lineNumber, -1);
        }
    }
}

TEST_F(ConfigLines, DeviceItemsAreCreatedOnDemand) {
    struct Case {
        const char* line;
        const char* item;
        const char* defaultValue;
        const char* fileValue;
    };
    // The default depends on the end of the name: 1 for priority, 0 for the two disc types here.
    // The third case separates name and value with a blank.
    const Case cases[] = {
        {"device.PLEXTORPX-716A-1.priority=5", "device.PLEXTORPX-716A-1.priority", "1", "5"},
        {"device.PLEXTORPX-716A-1.CD-R=32", "device.PLEXTORPX-716A-1.CD-R", "0", "32"},
        {"device.X-2.DVD+R_DL 2", "device.X-2.DVD+R_DL", "0", "2"},
    };
    for (const Case& c : cases) {
        config = fresh();
        EXPECT_EQ(apply(c.line), "") << c.line;
        ASSERT_GE(config->findItem(c.item), 0) << c.line;
        const ConfigItem& created = config->item(config->findItem(c.item));
        EXPECT_TRUE(created.isInteger());
        EXPECT_EQ(ConfigItem::fileText(created.defaultValue), c.defaultValue) << c.line;
        // The new item's active value is its default, not the value from the line, just as for
        // items that were in the table from the start.
        EXPECT_EQ(ConfigItem::fileText(created.activeValue), c.defaultValue) << c.line;
        EXPECT_EQ(ConfigItem::fileText(created.fileValue), c.fileValue) << c.line;
        // The 85 standard items and the one just made: a line adds its own item and no others for
        // the same device.
        EXPECT_EQ(config->itemCount(), 86);
    }
    EXPECT_EQ(apply("device.Y-1.CD=fast"), "invalid integer <fast>");
}

}  // namespace
