// The web configuration editor: form decoding, applying a form (pairs,
// password check and change, saving), and the editor markers of the pages.
#include "ConfigTesting.h"
#include "config/ConfigEditor.h"
#include "support/LogCapture.h"

using namespace configtest;

namespace {

// The password file is written before the configuration is loaded. A test that writes its own
// config file has to call loaded() again, since the object made here does not follow the file.
class ConfigEditorTest : public ConfigTest {
protected:
    void SetUp() override {
        write("password", "secret", 0600);
        config = loaded();
    }
    // Plain text spells a boolean "true" or "false", while the file text used elsewhere in these
    // tests spells it "on" or "off".
    std::string editorText(const char* name) {
        return ConfigItem::plainText(config->item(config->itemIndex(name)).editorValue);
    }
    // The message stored with one item, which the editor page shows through that item's error
    // marker.
    std::string message(const char* name) {
        return config->item(config->itemIndex(name)).editorMessage.str();
    }
    std::unique_ptr<Config> config;
};

TEST(ConfigEditorForm, DecodesTheBody) {
    // Pairs end up on lines of their own and a plus becomes a space. Bytes outside ASCII turn into
    // one underscore apiece, so the two bytes of %C3%A9 give two. An escape that is cut short or
    // not hex stays as typed. CR LF counts as one line end and a lone CR as another, so CR CR LF
    // gives two.
    const std::pair<std::string, std::string> cases[] = {
        {"a=1&b=2", "a=1\nb=2"}, {"a=x+y", "a=x y"},   {"a=%2F%3d", "a=/="}, {"a=%C3%A9", "a=__"},
        {"a=%4", "a=%4"},        {"a=%", "a=%"},       {"a=%zz", "a=%zz"},   {"a\r\nb", "a\nb"},
        {"a\rb", "a\nb"},        {"a\r\r\n", "a\n\n"}, {"a=%0Ab", "a=\nb"},
    };
    for (const auto& [body, form] : cases)
        EXPECT_EQ(ConfigEditor::decodeForm(body), form) << body;
}

TEST(ConfigEditorForm, PasswordComparison) {
    EXPECT_TRUE(ConfigEditor::passwordMatches("secret", std::string("secret")));
    EXPECT_TRUE(ConfigEditor::passwordMatches("", std::string("")));
    EXPECT_FALSE(ConfigEditor::passwordMatches("Secret", std::string("secret")));
    EXPECT_FALSE(ConfigEditor::passwordMatches("secret", std::string("secre")));
    EXPECT_FALSE(ConfigEditor::passwordMatches("secre", std::string("secret")));
    // No stored password is not the same as an empty one: here even an empty entry is refused,
    // while two lines above an empty stored password accepts it.
    EXPECT_FALSE(ConfigEditor::passwordMatches("", std::nullopt));
}

TEST_F(ConfigEditorTest, AcceptedFormRewritesTheLineInPlaceAndRecordsTheNotice) {
    write("config", "# kept\nejectOnDone=on\nportNo=12411\n");
    config = loaded();
    // applyEditorForm takes the decoded form, one pair per line, not the body as it was posted.
    // The save pair names no item and is ignored.
    ConfigEditor::applyEditorForm(*config, "password=secret\nejectOnDone=off\nsave=Save");
    // Saving changes the file value at once, while the active value stays until the configuration
    // is reloaded.
    EXPECT_EQ(fileText(*config, "ejectOnDone"), "off");
    EXPECT_EQ(activeText(*config, "ejectOnDone"), "on") << "takes effect with the reload";
    // The line is replaced where it stands, so comments and the order of the file survive.
    EXPECT_EQ(read("config"), "# kept\nejectOnDone=off\nportNo=12411\n");
    // The pending reload is recorded in the configuration's error fields; refused forms leave the
    // level at 0.
    EXPECT_EQ(config->errorLevel.load(), 95);
    EXPECT_EQ(config->errorText.str(), "Reload config pending");
    EXPECT_EQ(config->errorHelp.str(), "Close all connections to Dravnel!");
    EXPECT_EQ(fileText(*config, "password"), "") << "the typed password is never a file value";
}

TEST_F(ConfigEditorTest, LaterPairsWinAndUnknownNamesAreIgnored) {
    // Names match without regard to case, and spaces before the equals sign are dropped. A line
    // without an equals sign, an unknown name and an empty name change nothing, so ejectOnDone
    // keeps its value "true" in that row.
    const std::pair<const char*, const char*> cases[] = {
        {"ejectOnDone=off\nejectOnDone=on", "true"},
        {"ejectOnDone=off", "false"},
        {"EJECTONDONE=off", "false"},
        {"ejectOnDone off\nnoSuchItem=1\n=x\n  save=Save", "true"},
        {"ejectOnDone  =off", "false"},
    };
    for (const auto& [pairs, expected] : cases) {
        config = loaded();
        // The password pair goes in front of each row, since a form without it would be refused
        // before its pairs could count.
        ConfigEditor::applyEditorForm(*config, std::string("password=secret\n") + pairs);
        EXPECT_EQ(editorText("ejectOnDone"), expected) << pairs;
        EXPECT_EQ(ConfigItem::plainText(config->item(config->itemIndex("ejectOnDone")).fileValue),
                  expected);
    }
}

TEST_F(ConfigEditorTest, RefusedFormsSaveNothing) {
    write("config", "ejectOnDone=on\n");
    config = loaded();
    const std::string before = read("config");
    struct Case {
        const char* form;
        const char* thrown;
        // The message left at the password item. It is empty for a bad value, where the password
        // itself was right.
        const char* verdict;
    };
    // A form without a password fails like one with a wrong password, and case matters. A new
    // password without its repetition counts as a mismatch. In the portNo row ejectOnDone=off is
    // valid and comes first, yet it must not reach the file either.
    const Case cases[] = {
        {"password=wrong\nejectOnDone=off", "Invalid password", ConfigEditor::kInvalidPassword},
        {"ejectOnDone=off", "Invalid password", ConfigEditor::kInvalidPassword},
        {"password=SECRET\nejectOnDone=off", "Invalid password", ConfigEditor::kInvalidPassword},
        {"password=secret\nnewPassword=a\nnewPassword2=b", "Do not match",
         ConfigEditor::kDoNotMatch},
        {"password=secret\nnewPassword=a", "Do not match", ConfigEditor::kDoNotMatch},
        {"password=secret\nejectOnDone=off\nportNo=12x\nlogLevel=3", "invalid integer <12x>", ""},
        {"password=secret\nejectOnDone=maybe", "invalid boolean", ""},
    };
    for (const Case& c : cases) {
        // Loaded anew for each form, because a refused one leaves messages and editor values
        // behind.
        config = loaded();
        EXPECT_EQ(thrownMessage([&] { ConfigEditor::applyEditorForm(*config, c.form); }), c.thrown)
            << c.form;
        EXPECT_EQ(message("password"), c.verdict) << c.form;
        EXPECT_EQ(read("config"), before) << c.form;
        EXPECT_EQ(read("password"), "secret");
        EXPECT_EQ(fileText(*config, "ejectOnDone"), "on");
        // Level 0 shows that no reload notice was recorded for a form that saved nothing.
        EXPECT_EQ(config->errorLevel.load(), 0);
    }
    // The pairs before a bad value stay as editor values for the page.
    config = loaded();
    thrownMessage([&] {
        ConfigEditor::applyEditorForm(*config, "password=secret\nejectOnDone=off\nportNo=12x");
    });
    // ejectOnDone came before the bad port and is kept, so the user finds that change still in the
    // form.
    EXPECT_EQ(editorText("ejectOnDone"), "false");
}

TEST_F(ConfigEditorTest, MissingPasswordFileRefusesEveryForm) {
    unlink(path("password").c_str());
    // The typed password is empty on purpose: a missing file must not pass for an empty password.
    EXPECT_EQ(thrownMessage([&] { ConfigEditor::applyEditorForm(*config, "password="); }),
              "Invalid password");
}

TEST_F(ConfigEditorTest, PasswordChangeWritesExactlyTheNewText) {
    ConfigEditor::applyEditorForm(*config,
                                  "password=secret\nnewPassword=n3w pass\nnewPassword2=n3w pass");
    // The file holds the bare text with the inner space kept and no newline added, because the
    // comparison is exact.
    EXPECT_EQ(read("password"), "n3w pass");
    EXPECT_EQ(editorText("password"), "n3w pass");
    config = loaded();
    // After a reload the old password is refused and the new one accepted, so the change reached
    // the check and not just the page.
    EXPECT_EQ(thrownMessage([&] { ConfigEditor::applyEditorForm(*config, "password=secret"); }),
              "Invalid password");
    config = loaded();
    // No expectation is needed: a refusal throws, and the exception would fail the test.
    ConfigEditor::applyEditorForm(*config, "password=n3w pass");
}

TEST_F(ConfigEditorTest, FormLogLeavesOutThePasswords) {
    // The capture has to exist before the form is applied, or the log lines would be missed.
    LogCapture capture(1, "POST");
    ConfigEditor::applyEditorForm(
        *config, "password=secret\nnewPassword=n3w\nnewPassword2=n3w\nejectOnDone=off");
    const std::string log = capture.text();
    EXPECT_NE(log.find("ejectOnDone=off"), std::string::npos) << log;
    // The name of the field is still logged; just its value is left out.
    EXPECT_NE(log.find("newPassword="), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    // The new password was typed twice, so this covers both newPassword and newPassword2.
    EXPECT_EQ(log.find("n3w"), std::string::npos) << log;
}

TEST_F(ConfigEditorTest, DeviceSelectListsTheSpeedsOfTheMedium) {
    // Three items of one device: a speed, a priority and a text, to show which of them can
    // preselect an option.
    config->insertItem(std::make_unique<ConfigItem>("device.X-0.DVD+R", Integer(8)));
    config->insertItem(std::make_unique<ConfigItem>("device.X-0.priority", Integer(3)));
    config->insertItem(std::make_unique<ConfigItem>("device.X-0.note", String("t")));
    // Collects the visible labels of a select, each followed by a space, which is why the expected
    // lists end in one. It relies on value being the last attribute of an option.
    auto values = [](const std::string& select) {
        std::string list;
        for (size_t at = select.find("<option"); at != std::string::npos;
             at = select.find("<option", at + 1)) {
            // Finds the quote and bracket that close the tag and skips both, so that start is the
            // first character of the label.
            const size_t start = select.find("\">", at) + 2;
            list += select.substr(start, select.find('<', start) - start) + " ";
        }
        return list;
    };
    struct Case {
        const char* medium;
        const char* listed;
    };
    // The medium's name chooses the steps. The named DVD kinds stop at 16x, DVD-RAM counts singly
    // to 8x, plain DVD reaches 32x and CD-R 64x. A priority runs from 1 to 9 without the "x". The
    // dash comes first in all of them.
    const Case cases[] = {
        {"DVD+R", "- 1x 2x 4x 6x 8x 10x 12x 16x "},
        {"DVD-RW", "- 1x 2x 4x 6x 8x 10x 12x 16x "},
        {"DVD+R_DL", "- 1x 2x 4x 6x 8x 10x 12x 16x "},
        {"DVD-RAM", "- 1x 2x 3x 4x 5x 6x 7x 8x "},
        {"DVD", "- 1x 2x 4x 6x 8x 10x 12x 16x 20x 24x 28x 32x "},
        {"CD-R", "- 1x 2x 4x 6x 8x 10x 12x 16x 20x 24x 28x 32x 36x 40x 44x 48x 52x 56x 60x 64x "},
        {"priority", "- 1 2 3 4 5 6 7 8 9 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(values(ConfigEditor::deviceSelect(*config, "device.X-0", c.medium)), c.listed)
            << c.medium;
    // A result of 0 means the select starts with exactly this text, with the dash posted as the
    // value 0.
    EXPECT_EQ(
        ConfigEditor::deviceSelect(*config, "device.X-0", "DVD+R")
            .find("<select name=\"device.X-0.DVD+R\" size=\"1\"><option value=\"0\">-</option>"
                  "<option value=\"1\">1x</option>"),
        0u);
    EXPECT_NE(ConfigEditor::deviceSelect(*config, "device.X-0", "DVD+R")
                  .find("<option selected value=\"8\">8x</option>"),
              std::string::npos);
    EXPECT_NE(ConfigEditor::deviceSelect(*config, "device.X-0", "priority")
                  .find("<option selected value=\"3\">3</option>"),
              std::string::npos);
    // "CD" has no item here and "note" holds text, not a number. Both still give a complete
    // select, just with nothing preselected.
    for (const char* medium : {"CD", "note"}) {
        const std::string select = ConfigEditor::deviceSelect(*config, "device.X-0", medium);
        EXPECT_EQ(select.find("selected"), std::string::npos) << medium;
        EXPECT_EQ(select.back(), '\n');
    }
}

TEST_F(ConfigEditorTest, WriterTableRowsHaveOneSelectPerMedium) {
    // Without writers the result is an empty string, not an empty table row.
    EXPECT_EQ(ConfigEditor::writerTableRows(*config), "");
    // count decides how many rows are built, so it is set together with the entries.
    config->writers.count = 2;
    config->writers[0].key = "device.A-0";
    config->writers[0].name = "ACME <Burner>";
    config->writers[1].key = "device.B-1";
    config->writers[1].name = "Other";
    const std::string rows = ConfigEditor::writerTableRows(*config);
    const std::string td = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    // The length adds 4 characters for the opening row tag, the cell tag and 6 for the digit with
    // its closing tag. Numbers shown start at 1 although the writers are indexed from 0.
    EXPECT_EQ(rows.substr(0, 4 + td.size() + 6), "<tr>" + td + "1</td>");
    EXPECT_NE(rows.find(td + "ACME &lt;Burner&gt;</td>"), std::string::npos) << rows;
    EXPECT_NE(rows.find("</tr><tr>" + td + "2</td>"), std::string::npos);
    EXPECT_EQ(rows.substr(rows.size() - 5), "</tr>");
    size_t selects = 0;
    for (size_t at = rows.find("<select"); at != std::string::npos;
         at = rows.find("<select", at + 1))
        ++selects;
    // Two writers with 11 selects apiece: one for the priority and the rest for media.
    EXPECT_EQ(selects, 22u);
    EXPECT_NE(rows.find("name=\"device.B-1.DVD-RAM\""), std::string::npos);
    // The order of the text is the order of the columns: priority stands before the writer's name,
    // and DVD+R_DL before DVD+RW.
    EXPECT_LT(rows.find("device.A-0.priority"), rows.find("ACME"));
    EXPECT_LT(rows.find("device.A-0.DVD+R_DL"), rows.find("device.A-0.DVD+RW"));
}

TEST_F(ConfigEditorTest, MarkersFillTheEditorPage) {
    LogCapture capture(1, "HTTPServer::serve");
    config->item(config->itemIndex("password")).editorMessage = ConfigEditor::kDoNotMatch;
    // The value holds a quote, angle brackets, an at sign and an apostrophe, so the row for logDir
    // shows the escaping of each.
    config->item(config->itemIndex("logDir")).editorValue = String("/a\"<b>@x'y");
    struct Case {
        const char* page;
        const char* built;
    };
    // A name between at signs is replaced by the editor value, while one stray at sign in front
    // leaves the markers after it alone. A checkbox is preceded by a hidden field of the same name
    // with "off": browsers do not send an unchecked box, so that field reports it. If the box is
    // checked both pairs arrive, and "on" wins because later pairs win. An error marker without a
    // message becomes empty text.
    const Case cases[] = {
        {"[@portNo@]", "[12411]"},
        {"[@ejectOnDone@|@useUTF8@]", "[true|false]"},
        {"[@logDir@]", "[/a&quot;&lt;b&gt;&#64;x&#39;y]"},
        {"@nothing@ @portNo@", "@nothing@ 12411"},
        {"a@b.c and @portNo@ @portNo@", "a@b.c and @portNo@ @portNo@"},
        {"@01234567890123456789012@portNo@", "@01234567890123456789012@portNo@"},
        {"@0123456789012345678901@", "@0123456789012345678901@"},
        {"user @USER@ group @GROUP@", "user dravnel group dravnel"},
        {"<!-- passwordError -->", ConfigEditor::kDoNotMatch},
        {"<!-- portNoError -->.", "."},
        {"<!-- menu --><!-- portNo --><!-- log -->", "<!-- menu --><!-- portNo --><!-- log -->"},
        {"<!-- 0123456789012345678901234567890123456 -->",
         "<!-- 0123456789012345678901234567890123456 -->"},
        {"<!-- ejectOnDone -->",
         "<input type=\"hidden\" name=\"ejectOnDone\" value=\"off\"><input type=\"checkbox\" "
         "name=\"ejectOnDone\" value=\"on\" checked=\"checked\"> ejectOnDone"},
        {"<!-- simulation -->",
         "<input type=\"hidden\" name=\"simulation\" value=\"off\"><input type=\"checkbox\" "
         "name=\"simulation\" value=\"on\"> simulation"},
        {"<!-- SELECTverify -->",
         "<select name=\"verify\" size=\"1\">\n"
         "\t<option value=\"0\"><i18n>Never</i18n></option>\n"
         "\t<option value=\"1\"><i18n>Option</i18n> (<i18n>off</i18n>)</option>\n"
         "\t<option selected value=\"2\"><i18n>Option</i18n> (<i18n>on</i18n>)</option>\n"
         "\t<option value=\"3\"><i18n>Always</i18n></option>\n</select>"},
    };
    for (const Case& c : cases) {
        // applyMarkers changes the page in place, so it gets a copy and the row keeps the original
        // for the failure message.
        std::string page = c.page;
        config->groupName = "dravnel";
        config->userName = "dravnel";
        ConfigEditor::applyMarkers(*config, page);
        EXPECT_EQ(page, c.built) << c.page;
    }
    // An unknown name between at signs is logged and stays in the page.
    EXPECT_NE(capture.text().find("replace error: nothing does not exist"), std::string::npos);

    std::string page = "<!-- nothingError -->";
    // An unknown name in an error marker is treated more strictly: it throws instead of being
    // logged.
    EXPECT_EQ(thrownMessage([&] { ConfigEditor::applyMarkers(*config, page); }),
              "nothing does not exist");
}

TEST_F(ConfigEditorTest, Utf8BoxFollowsWhatMkisofsHandles) {
    LogCapture capture(5);
    for (bool handles : {true, false}) {
        config->mkisofsWithUTF8 = handles;
        // The editor value is set to the opposite, so the box can match the expectation only by
        // following mkisofsWithUTF8.
        config->item(config->itemIndex("useUTF8")).editorValue = Boolean(!handles);
        std::string page = "<!-- USEUTF8 -->";
        ConfigEditor::applyMarkers(*config, page);
        // Searching for "checked" is enough, as the input type "checkbox" does not contain that
        // word.
        EXPECT_EQ(page.find("checked") != std::string::npos, handles) << page;
        EXPECT_NE(capture.text().find(std::string("mkisofsWithUTF8=") + (handles ? "1" : "0")),
                  std::string::npos);
    }
}

}  // namespace

// "...Help" shows the item's description from the item table, for any kind
// of item; a name without an item (or the error notice marker) stays.
TEST_F(ConfigEditorTest, HelpMarkersShowTheItemDescription) {
    for (const char* name : {"portNo", "SSL", "verify", "allowPasswordsOverHTTP"}) {
        SCOPED_TRACE(name);
        const std::string& description = config->item(config->itemIndex(name)).description();
        // With an empty description the comparison below would accept a help text without content.
        ASSERT_FALSE(description.empty());
        std::string page = std::string("<li><!-- ") + name + "Help --></li>";
        ConfigEditor::applyMarkers(*config, page);
        // The description stands inside i18n tags, which are still in the page after this step,
        // and the markup around the marker is untouched.
        EXPECT_EQ(page, "<li><small class=\"help\"><i18n>" + description + "</i18n></small></li>");
    }
    // Unlike an error marker, a help marker without an item does not throw.
    for (const char* kept : {"<!-- nothingHelp -->", "<!-- firstErrorHelp -->"}) {
        std::string page = kept;
        ConfigEditor::applyMarkers(*config, page);
        EXPECT_EQ(page, kept);
    }
}
