// The listing of the configuration, as file text and as HTML.
#include "ConfigTesting.h"

using namespace configtest;

namespace {

// The size is compared first because the subtraction is unsigned: with a text shorter than end it
// would wrap to a huge position and compare would throw.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class ConfigDescribe : public ConfigTest {
protected:
    ConfigDescribe() : config(fresh()) {}
    // Parses the text through the item, so "5" gets the item's own type, and changes the active
    // value alone.
    void setActive(const char* name, const char* value) {
        ConfigItem& item = config->item(config->itemIndex(name));
        item.activeValue = item.parse(value);
    }
    // Builds the listing anew on each call, so changes made just before it are seen. Needles start
    // with a newline where they must match from the start of a line.
    bool lists(bool html, const std::string& needle) {
        return config->describe(html).find(needle) != std::string::npos;
    }
    std::unique_ptr<Config> config;
};

TEST_F(ConfigDescribe, FileListingStartsWithTheFirstSection) {
    std::string text = config->describe(false);
    // rfind with position 0 can match at the start only, which makes this a test for a prefix.
    EXPECT_EQ(text.rfind("\n# 1. Features\n\naudioCDSupport=on\ncdrdao=off\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nverify=2\n\n# 2. Server\n\nportNo=12411\nstatusPortNo=0\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nshowUsers=on\nwaitForCD=10\n"), std::string::npos);
    EXPECT_TRUE(endsWith(text, "\nwaitForCD=10\n"));
}

TEST_F(ConfigDescribe, EntriesComeFromTheirSources) {
    // These members are set on the configuration directly while the items keep their values, so
    // the listing must take the entries from the members. maxOpenSessions below goes through its
    // item instead.
    config->mkisofsWithUTF8 = true;
    config->writers.maxSpeed = 52;
    config->maxMBytesPerSession = 650;  // the cached copy, not the item
    config->logLevel = 3;
    config->organization = "Acme";
    config->statusPortNo = 8081;
    setActive("maxOpenSessions", "5");
    const char* entries[] = {
        "\nuseUTF8=on\n",
        "\nmaxSpeed=52\n",
        "\nmaxMBytesPerSession=650\n",
        "\nlogLevel=3\n",
        "\norganization=Acme\n",
        "\nstatusPortNo=8081\n",
        "\nmaxOpenSessions=5\n",
        "\n#eMailOnError=root@localhost\n",
    };
    for (const char* entry : entries)
        EXPECT_TRUE(lists(false, entry)) << entry;

    // While no address is set the entry is listed as a comment with the default; once set it is
    // listed as a real line and the commented form disappears.
    config->eMailOnError = String("admin@example.org");
    EXPECT_TRUE(lists(false, "\neMailOnError=admin@example.org\n"));
    EXPECT_FALSE(lists(false, "#eMailOnError"));
}

TEST_F(ConfigDescribe, DvdProgramsOnlyWithDvdSupport) {
    for (const char* entry :
         {"\ndvd+rw-formatPath=", "\ndvd+rw-mediainfoPath=", "\ngrowisofsPath="})
        EXPECT_TRUE(lists(false, entry)) << entry;
    setActive("DVDSupport", "off");
    // The needles have no leading newline here, so a commented-out entry would be found as well.
    for (const char* entry : {"dvd+rw-formatPath", "dvd+rw-mediainfoPath", "growisofsPath"})
        EXPECT_FALSE(lists(false, entry)) << entry;
    EXPECT_TRUE(lists(false, "\nmkisofsPath="));
}

TEST_F(ConfigDescribe, PageShowsTheProgramsThatRun) {
    // With simulation on, the page shows the simulation program under the name cdrecordPath. In
    // the same way an internal mkisofs path takes the place of mkisofsPath.
    setActive("simulation", "on");
    setActive("cdrecordSimulationPath", "/opt/sim/cdrecord-dummy");
    setActive("mkisofsInternalPath", "/opt/tools/mkisofs");
    setActive("mkisofsPath", "/usr/bin/mkisofs");
    EXPECT_TRUE(lists(true, "cdrecordPath = /opt/sim/cdrecord-dummy<br>\n"));
    EXPECT_TRUE(lists(true, "mkisofsPath = /opt/tools/mkisofs<br>\n"));
    // The file keeps each item's own value.
    EXPECT_TRUE(lists(false, "\nmkisofsPath=/usr/bin/mkisofs\n"));
}

TEST_F(ConfigDescribe, HtmlPage) {
    std::string page = config->describeHtml();
    const std::string head =
        "<html>\n<head><title>Configuration of Dravnel</title></head><body>\n\n"
        "<h1># Configuration of Dravnel</h1>\n\n<h2># 1. Features</h2>\naudioCDSupport = on<br>\n";
    EXPECT_EQ(page.rfind(head, 0), 0u) << page.substr(0, 300);
    EXPECT_NE(page.find("<br>\n<h2># 2. Server</h2>\nportNo = 12411<br>\n"), std::string::npos);
    EXPECT_TRUE(endsWith(page, "\nwaitForCD = 10<br>\n</body>\n</html>\n"));
}

// The page shows each value as the file holds it: markup in a value stays
// text and a page variable in it (@SERVER@) is not expanded by the page.
TEST_F(ConfigDescribe, PageEscapesValues) {
    setActive("logoURL", "http://@SERVER@/<logo>.png");
    setActive("mkisofsArgs", "-V \"x\"&y");
    // The at sign is written as a character reference, so a later search for page variables finds
    // none in the value, yet a browser still shows it.
    EXPECT_TRUE(lists(true, "logoURL = http://&#64;SERVER&#64;/&lt;logo&gt;.png<br>\n"));
    EXPECT_TRUE(lists(true, "mkisofsArgs = -V &quot;x&quot;&amp;y<br>\n"));
    // The file listing keeps the raw characters, because escaped text would be read back as a
    // different value.
    EXPECT_TRUE(lists(false, "\nlogoURL=http://@SERVER@/<logo>.png\n"));
    EXPECT_TRUE(lists(false, "\nmkisofsArgs=-V \"x\"&y\n"));
}

}  // namespace
