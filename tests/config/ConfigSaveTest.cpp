// Updating the main file in place from the file values, and the item line
// it writes.
#include <unistd.h>

#include "ConfigTesting.h"

using namespace configtest;

namespace {

// Checks what Config::save() makes of the main file. A SaveCase holds the file before, the item
// changes and the file after; the parameterized test writes the file, loads it, changes file
// values, saves and compares the whole text, so lines that should stay untouched are checked too.
// The single tests after it cover reading a saved file back, saving without changes, saving
// without a file, and the text of one item line.
struct SaveCase {
    const char* title;
    const char* before;
    std::vector<std::pair<const char*, const char*>> changes;  // item, new file value
    const char* after;
};

// Each case gets its own fixture object and so its own temporary directory; no file carries over
// from one case to the next.
class ConfigSave : public ConfigTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(ConfigSave, RewritesTheFile) {
    const SaveCase& c = GetParam();
    write("config", c.before);
    auto config = loaded();
    // Stops a case whose starting text does not load without errors, since the comparison after
    // the save would then say little about save().
    ASSERT_EQ(config->errorLevel, 0) << config->errorText.str();
    for (const auto& [name, value] : c.changes) {
        // A change may name an item that does not exist yet, as "device.B-1.CD" does. It has to be
        // inserted before itemIndex() looks it up, and Integer(0) gives it the type by which
        // parse() reads "8".
        if (config->findItem(name) < 0)
            config->insertItem(std::make_unique<ConfigItem>(name, Integer(0)));
        ConfigItem& item = config->item(config->itemIndex(name));
        // Only the file value changes; the active value keeps what was loaded, so the expected
        // text appears only if save() works from file values.
        item.fileValue = item.parse(value);
    }
    config->save();
    EXPECT_EQ(read("config"), c.after);
}

// Ordinary items are rewritten where their line stands, and "#ejectOnDone=on" counts as such a
// line while "# verify=1", with a blank after the sign, does not. Without a line, an item is
// appended only when it differs from its default. Device items behave differently: a changed one
// leaves its place and goes to the end, and one at its default loses its line. Appended items need
// not follow the order of the changes: verify is changed first, yet simulation is written before
// it. Blanks around "=" vanish even from unchanged items, as with verifyPath.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigSave,
    ::testing::Values(SaveCase{"in place",
                               "# mine\nejectOnDone=on\nlaser=off\n",
                               {{"ejectOnDone", "off"}},
                               "# mine\nejectOnDone=off\nlaser=off\n"},
                      SaveCase{"commented line activated",
                               "# mine\n#ejectOnDone=on\n# end\n",
                               {{"ejectOnDone", "off"}},
                               "# mine\nejectOnDone=off\n# end\n"},
                      SaveCase{"default not added", "# nothing here\n", {}, "# nothing here\n"},
                      SaveCase{"changed and absent appended",
                               "# x\n",
                               {{"verify", "3"}, {"simulation", "on"}},
                               "# x\nsimulation=on\nverify=3\n"},
                      SaveCase{"line end added", "verify=2", {{"verify", "3"}}, "verify=3\n"},
                      SaveCase{"blanks around = rewritten in place",
                               "ejectOnDone = on\nlaser=off\n",
                               {{"ejectOnDone", "off"}},
                               "ejectOnDone=off\nlaser=off\n"},
                      SaveCase{"tab before = rewritten in place",
                               "verify\t=2\n",
                               {{"verify", "3"}},
                               "verify=3\n"},
                      SaveCase{"longer name with the same start is its own line",
                               "verifyPath = /x\n",
                               {{"verify", "3"}},
                               "verifyPath=/x\nverify=3\n"},
                      SaveCase{"other commented names left alone",
                               "#verifyPath=/x\n# verify=1\n",
                               {{"verify", "3"}},
                               "#verifyPath=/x\n# verify=1\nverify=3\n"},
                      SaveCase{"match only at a line start",
                               "# set portNo=1 here\n",
                               {{"portNo", "7"}},
                               "# set portNo=1 here\nportNo=7\n"},
                      SaveCase{"gracetime and password never written",
                               "gracetime=9\n# x\n",
                               {{"gracetime", "20"}, {"password", "secret"}},
                               "gracetime=9\n# x\n"},
                      SaveCase{"older settings and comments kept",
                               "laser=off\n# note\norganization=Acme\nmaxSpeed=52\n",
                               {},
                               "laser=off\n# note\norganization=Acme\nmaxSpeed=52\n"},
                      SaveCase{"changed device line moves to the end",
                               "device.A-1.CD=8\nportNo=2000\n",
                               {{"device.A-1.CD", "16"}},
                               "portNo=2000\ndevice.A-1.CD=16\n"},
                      SaveCase{"device line at its default removed",
                               "device.A-1.priority=1\nverify=2\n",
                               {},
                               "verify=2\n"},
                      SaveCase{"new device item appended",
                               "verify=2\n",
                               {{"device.B-1.CD", "8"}},
                               "verify=2\ndevice.B-1.CD=8\n"}),
    [](const ::testing::TestParamInfo<SaveCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "in place" becomes
        // "in_place". Names must be unique within the suite, so titles have to differ after the
        // replacement too. The cast keeps isalnum defined for negative char values.
        std::string name = info.param.title;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

class ConfigSaveFile : public ConfigTest {};

TEST_F(ConfigSaveFile, ALineWithBlanksStaysReadableAfterASave) {
    write("config", "ejectOnDone = on\n");
    auto config = loaded();
    ConfigItem& eject = config->item(config->itemIndex("ejectOnDone"));
    eject.fileValue = Boolean(false);
    config->save();
    // Reads the saved file back into the same object, so a line written in a form the reader
    // rejects would show up in errorLevel.
    config->readConfigFiles();
    EXPECT_EQ(config->errorLevel, 0) << config->errorText.str();
    // plainText() spells the Boolean "false", where the line in the file says "off".
    EXPECT_EQ(ConfigItem::plainText(config->item(config->itemIndex("ejectOnDone")).fileValue),
              "false");
}

TEST_F(ConfigSaveFile, CreatedFileSurvivesASaveUnchanged) {
    auto config = loaded();
    // No file was written beforehand, so loaded() has created this one. The text is taken before
    // the save for comparison; an added, dropped or reformatted line would show as a difference.
    std::string created = read("config");
    config->save();
    EXPECT_EQ(read("config"), created);
}

TEST_F(ConfigSaveFile, MissingFileIsReported) {
    // fresh() reads and creates nothing; loaded() would create the file, and save() would then
    // find it.
    auto config = fresh();
    EXPECT_EQ(thrownMessage([&] { config->save(); }), "Cannot open " + path("config"));
}

TEST(ItemLine, WritesTheFileValue) {
    // Item name, initial value, text to parse, expected line. The type of the initial value
    // decides how the text is read: "TRUE" for a Boolean is written as "on". Each text differs
    // from the initial value, so a line built from the latter would fail. Inner blanks survive,
    // and an empty string still gives "debug=".
    const std::tuple<const char*, ConfigItem::Value, const char*, const char*> cases[] = {
        {"ejectOnDone", Boolean(true), "off", "ejectOnDone=off"},
        {"simulation", Boolean(false), "TRUE", "simulation=on"},
        {"verify", Integer(2), "-3", "verify=-3"},
        {"organizationX", String(""), "Big  Co", "organizationX=Big  Co"},
        {"debug", String("x"), "", "debug="},
    };
    for (const auto& [name, initial, value, expected] : cases) {
        ConfigItem item(name, initial);
        item.fileValue = item.parse(value);
        EXPECT_EQ(item.line(), expected);
    }
}

}  // namespace
