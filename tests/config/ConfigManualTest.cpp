// dravnel-config(5) as written from the item table.
#include "ConfigTesting.h"
#include "config/ConfigManual.h"

using namespace configtest;

namespace {

// Builds a manual page from a fresh Config and searches the text for exact pieces of mdoc source.
// Each page test first changes items or fields of its own `config`, then calls page() once,
// because the page shows the values held at that moment. The last test needs no Config and checks
// the escaping on its own. `config` is made after the base fixture has set the environment, so its
// default directories lie in the temporary tree.
class ConfigManualTest : public ConfigTest {
protected:
    std::string page() { return ConfigManual::page(*config, "January 2, 2027"); }
    void setDefault(const char* name, const char* value) {
        config->item(config->itemIndex(name)).defaultValue = String(value);
    }
    std::unique_ptr<Config> config = fresh();
};

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

TEST_F(ConfigManualTest, EveryItemHasItsEntryWithTypeDescriptionAndDefault) {
    const std::string text = page();
    for (int i = 0; i < config->itemCount(); ++i) {
        const ConfigItem& item = config->item(i);
        const std::string name = item.name.str();
        // An item added to the table without saying what it is for.
        EXPECT_NE(item.description(), "") << name;
        const char* type = item.isBoolean() ? "boolean" : item.isInteger() ? "integer" : "text";
        // The expected piece stops at "Default:" because the rest differs: an empty text goes on
        // with " empty." on the same line, a value with a .Ql line below.
        const std::string entry = ".It Cm " + name + " Pq " + type + "\n" +
                                  ConfigManual::escape(item.description()) + "\nDefault:";
        EXPECT_TRUE(contains(text, entry)) << name;
    }
    EXPECT_TRUE(contains(text, "\n.It Cm portNo Pq integer\n"));
    EXPECT_TRUE(contains(text, "Default:\n.Ql \\&12411\n"));
    // Each word of the value carries its own \&, which prints nothing but keeps mdoc from taking
    // the word for a macro or a delimiter.
    EXPECT_TRUE(contains(text, "Default:\n.Ql \\&-q \\&-r \\&44100 \\&-s \\&--stereo \\&-\n"));
    // An empty text default is said so, not shown as an empty literal.
    EXPECT_TRUE(contains(text, "\n.It Cm cdrecordArgs Pq text\n"));
    EXPECT_FALSE(contains(text, "\n.Ql\n"));
    EXPECT_EQ(text.rfind(".Dd January 2, 2027\n.Dt DRAVNEL-CONFIG 5\n", 0), 0u);
}

TEST_F(ConfigManualTest, ProgramDefaultsFoundOnThisMachineAreShownWhereTheRuleLooksFirst) {
    struct Case {
        const char* item;
        const char* defaultHere;
        const char* shown;
    } cases[] = {
        {"rootGatePath", "/usr/local/bin/DvlrootGate", "/usr/bin/DvlrootGate"},
        {"cdrecordSimulationPath", "/usr/libexec/Dravnel/sim/cdrecord-dummy",
         "/usr/bin/cdrecord-dummy"},
        {"growisofsSimulationPath", "/usr/local/libexec/Dravnel/sim/growisofs-dummy",
         "/usr/bin/growisofs-dummy"},
        // Not a directory the rule searches: shown as it is.
        {"soxPath", "/opt/sox/bin/sox", "/opt/sox/bin/sox"},
        {"cdrecordInternalPath", "/var/Dravnel/bin/cdrecord", "/var/Dravnel/bin/cdrecord"},
        // Not a program path.
        {"httpDir", "/usr/local/bin/http", "/usr/local/bin/http"},
    };
    for (const Case& c : cases)
        setDefault(c.item, c.defaultHere);
    const std::string text = page();
    for (const Case& c : cases) {
        const std::string entry = "\n.It Cm " + std::string(c.item) + " Pq text\n";
        const size_t at = text.find(entry);
        ASSERT_NE(at, std::string::npos) << c.item;
        // The search starts one past `at` to skip the entry's own newline. For the last entry
        // find() gives npos, so `next` wraps to 0 and `next - at` to a huge length, which substr()
        // cuts at the end of the text.
        const size_t next = text.find("\n.It ", at + 1) + 1;
        EXPECT_TRUE(
            contains(text.substr(at, next - at), std::string("Default:\n.Ql \\&") + c.shown + "\n"))
            << c.item << "\n"
            << text.substr(at, next - at);
    }
}

TEST_F(ConfigManualTest, WriterItemsAreLeftOutAndOlderSettingsComeFromTheirFields) {
    config->setFromLine(1, "device.0,0,0.priority", "2");
    // Plain fields of Config, not table items: the page has to show 7 and 8080, so they are set
    // before page() runs.
    config->maxCopies = 7;
    config->statusPortNo = 8080;
    const std::string text = page();
    EXPECT_FALSE(contains(text, ".It Cm device.0,0,0"));
    EXPECT_TRUE(contains(text,
                         ".It Cm maxCopies Pq integer\nThe most copies one job may ask "
                         "for.\nDefault:\n.Ql \\&7\n"));
    EXPECT_TRUE(contains(text, ".It Cm statusPortNo Pq integer\n"));
    EXPECT_TRUE(contains(text, "Default:\n.Ql \\&8080\n"));
    EXPECT_TRUE(contains(text, ".It Cm user Pq text\n"));
    EXPECT_TRUE(contains(text,
                         ".It Cm eMailOnError Pq text\nThe address that error mails go "
                         "to.\nDefault: empty.\n"));
}

// A dot or quote is special to roff only at the start of a line. Since a sentence end becomes a
// line break, "First. .second" puts a dot there, and the \& has to be added after the break as
// well as at the start of the text.
TEST(ConfigManualEscape, TextIsSafeAsMdocBody) {
    struct Case {
        const char* text;
        const char* escaped;
    } cases[] = {
        {"plain words", "plain words"},
        {"a \\ b", "a \\e b"},
        {".starts with a dot", "\\&.starts with a dot"},
        {"'starts with a quote", "\\&'starts with a quote"},
        {"One. Two.", "One.\nTwo."},
        {"First. .second", "First.\n\\&.second"},
        {"e-mail @SERVER@:@PORT@", "e-mail @SERVER@:@PORT@"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConfigManual::escape(c.text), c.escaped) << c.text;
}

}  // namespace
