// Page building: replacement, translation tables and languages, the
// directory listing, the template steps and the web start arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WebTesting.h"
#include "foundation/File.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"
#include "web/AcceptLanguage.h"
#include "web/ClientArguments.h"
#include "web/HTTPServer.h"
#include "web/MessageTable.h"
#include "web/Status.h"

using namespace testsupport;

namespace {

// Sets access and modification time to the same whole second, so that tests can decide which file
// is older instead of depending on how fast they run. A failed assertion here leaves only this
// helper; the calling test goes on.
void setTime(const std::string& path, time_t when) {
    struct utimbuf times {
        when, when
    };
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// The order of the words is the order of preference, the first being the most wanted.
AcceptLanguage prefer(const std::vector<std::string>& words) {
    AcceptLanguage languages;
    for (const std::string& word : words)
        languages.offer(word);
    return languages;
}

// The replacement contains the searched text, so the search must go on behind what was inserted.
// Starting again at the same place would find "@X@" inside "<@X@>" and wrap it without end.
TEST(PageBuilder, ReplaceDoesNotReplaceItsOwnReplacement) {
    std::string text = "a@X@b@X@";
    HTTPServer::replace(text, "@X@", "<@X@>");
    EXPECT_EQ(text, "a<@X@>b<@X@>");
}

TEST(PageBuilder, LooksUpKeysInATable) {
    // A key matches only as the whole text before the "=", so "Name" finds neither "Name2" nor
    // "Name x". A backslash at a line's end joins the next line and keeps its leading blanks:
    // "a\", "  b\", "c" read as "a  bc". A blank line after a backslash ends the value, which is
    // why "Cut" gives "a" and not "ab".
    const struct {
        std::string table;
        std::string key;
        std::string expected;  // the key itself when not found
    } cases[] = {
        {"Name = Nom\n", "Name", "Nom"},
        {"Name2 = x\nName= y\n", "Name", "y"},
        {"Name2 = x\n", "Name", "Name"},
        {"Name x = 1\n", "Name", "Name"},
        {"First = First \\\nsecond\n", "First", "First second"},
        {"Long = a\\\n  b\\\nc\n", "Long", "a  bc"},
        {"Cut = a\\\n\nb\n", "Cut", "a"},
        {"End = tail\\\n", "End", "tail"},
        {"Last=value", "Last", "value"},
        {"Empty =\n", "Empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        std::string text = "[" + c.key + "]";
        // The two positions enclose the key without the brackets, 1 and 5 for "[Name]". The
        // brackets must survive, which shows that nothing outside the key is touched.
        bool found = HTTPServer::lookupTranslation(text, 1, 1 + c.key.size(), c.table);
        // Success is derived from the expected text, so no row may have a value equal to its key.
        EXPECT_EQ(found, c.expected != c.key);
        EXPECT_EQ(text, "[" + c.expected + "]");
        // The parsed table answers as the text does.
        EXPECT_EQ(MessageTable(c.table).findAny(c.key).value_or(c.key), c.expected);
    }
}

// Points the web directory at a temporary one with three message files: a plain one, one for
// German and one for "en". There is none for French, and "Only" stands in the plain file alone, so
// tests can tell from the text which file answered.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        settings.text("HttpDir", dir.path());
        writeFile(dir / "messages", "Name = Name in English\nOnly = only English\n");
        writeFile(dir / "messages_de", "Name = Name auf Deutsch\n");
        writeFile(dir / "messages_en", "Name = Name in en\n");
    }
    TempDir dir;
    webtest::Settings settings;
};

TEST_F(Pages, TranslatesByPreferenceUpToEnglish) {
    // Each key is looked up on its own along the preferred languages and last in the plain file.
    // With {"de", "en"}, "Name" comes from messages_de while "Only" falls through to the plain
    // file, and "Missing" is shown as itself. A language without a file, such as "fr", is passed
    // over.
    const struct {
        std::vector<std::string> languages;
        std::string expected;
    } cases[] = {
        {{"de", "en"}, "Name auf Deutsch|only English|Missing"},
        {{"en", "de"}, "Name in en|only English|Missing"},
        {{"fr"}, "Name in English|only English|Missing"},
        {{}, "Name in English|only English|Missing"},
    };
    for (const auto& c : cases) {
        AcceptLanguage languages = prefer(c.languages);
        std::string text = "<i18n>Name</i18n>|<i18n>Only</i18n>|<i18n>Missing</i18n>";
        HTTPServer::translate(languages, text, *Config::current());
        EXPECT_EQ(text, c.expected);
    }
}

// Translation gives the same page text for markers that nest, join up once
// their tags are gone, stay open or come out of a value, and for values on
// continued lines, keys with spaces or "=" and keys that repeat.
TEST_F(Pages, TranslatedPagesReadAsBefore) {
    // The entries cover awkward parsing: the first of two "Name" lines wins, "k=v" is a key
    // holding an equals sign, and the line with nothing before its "=" answers the empty key.
    // Blanks before a value are dropped but those behind it stay, so "Spaces" gives "spaced" with
    // two trailing blanks. "Lt" supplies only the front part of a marker.
    writeFile(dir / "messages",
              "Name = Name in English\nOnly = only English\nMulti = first \\\nsecond\n"
              "Nested = <i18n>Only</i18n> inside\nSpaces   =   spaced  \nk=v = equals inside\n"
              "Lt = <i18\nSelf = <i18n>Self</i18n>\nName = second Name\n  = blank key\n"
              "Cont = a\\\n\\\nb\n");
    // In "<i18<i18n>n>Only</i18n>" the inner tag goes first, which joins the rest to
    // "<i18n>Only</i18n>". The closing tag was already paired with the inner one and removed,
    // though, and "n>Only" is no key, so the joined marker stays open and "Only" is left
    // untranslated. With "Lt" the value "<i18" meets "n>Only</i18n>" and forms a complete marker,
    // which is translated. "Self" brings back its own marker in each round and ends unchanged when
    // the limit on keys is reached.
    const struct {
        std::string page;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"plain text, no marker", "plain text, no marker"},
        {"<i18n>Name</i18n>", "Name in English"},
        {"a<i18n>Name</i18n>b<i18n>Only</i18n>c", "aName in Englishbonly Englishc"},
        {"<i18n>Missing</i18n>", "Missing"},
        {"<i18n>Nested</i18n>", "only English inside"},
        {"<i18<i18n>n>Only</i18n>", "Only"},
        {"<i1<i18n></i18n>8n>Only</i18n>", "<i1blank key8n>Only</i18n>"},
        {"<i18n><i18n>Name</i18n></i18n>", "Name in English"},
        {"<i18n>Name", "Name"},
        {"x</i18n><i18n>Name</i18n>", "x</i18n>Name in English"},
        {"<i18n>Spaces </i18n>|<i18n>Spaces</i18n>", "spaced  |spaced  "},
        {"<i18n>Multi</i18n>", "first second"},
        {"<i18n>Cont</i18n>", "ab"},
        {"<i18n></i18n>", "blank key"},
        {"<i18n>k=v</i18n>", "equals inside"},
        {"<i18n>Lt</i18n>n>Only</i18n>", "only English"},
        {"<i18n>Na</i18n>", "Na"},
        {"<i18n>Name</i18n><i18n>Name</i18n>", "Name in EnglishName in English"},
        {"<i18n>Self</i18n>", "<i18n>Self</i18n>"},
        {"<i18n>Only</i18n></i18n><i18n>Only</i18n>", "only English</i18n>only English"},
        {"<<i18n>i18n>Name</i18n>>", "Name>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // No language is offered, so the plain messages file is the one that answers.
        AcceptLanguage languages;
        std::string text = c.page;
        HTTPServer::translate(languages, text, *Config::current());
        EXPECT_EQ(text, c.expected);
    }
}

// Translation as it was done in place: each key replaced where it stands.
std::string translatedInPlace(std::string text, const std::string& table) {
    size_t searchFrom = 0;
    // The limit is what ends the loop for a value that contains its own marker.
    for (int round = 0; round < HTTPServer::kMaxKeys; ++round) {
        const size_t start = text.find("<i18n>", searchFrom);
        if (start == std::string::npos)
            break;
        // Erasing a tag can join the characters around it to a new marker that begins before
        // `start`. A marker has 6 characters, so stepping back by 6 is enough to find it. In
        // "<i18<i18n>n>" the tag is found at 4 and the next search starts at 0, where the joined
        // "<i18n>" now begins.
        searchFrom = start >= 6 ? start - 6 : 0;
        text.erase(start, 6);
        // The closing tag is searched after the opening one is erased, so `start` and `end`
        // already enclose just the key, and erasing the 7 characters at `end` moves neither.
        const size_t end = text.find("</i18n>", start);
        // An opening tag without a closing one has already been erased here. Its text stays as it
        // is, and later text is not translated.
        if (end == std::string::npos)
            break;
        text.erase(end, 7);
        HTTPServer::lookupTranslation(text, start, end, table);
    }
    return text;
}

// Pages put together from pieces of markers, keys and values that bring
// markers read as they did when each key was replaced in place.
TEST_F(Pages, PiecedPagesReadAsWhenTranslatedInPlace) {
    const std::string table =
        "Name = Name in English\nOnly = only English\nNested = <i18n>Only</i18n> inside\n"
        "Lt = <i18\nGt = n>\nOpen = <i18n>\nx = <i18n>x\nA\nB = across lines\n";
    writeFile(dir / "messages", table);
    // The markers are cut at different places, so neighbouring pieces can join to whole ones,
    // directly or through "Lt" and "Gt", whose values are the two halves. "Open" and "x" bring an
    // opening tag that may find its closing tag later in the page, and "A\nB" is a key across a
    // line break.
    const std::vector<std::string> pieces = {"<i18n>", "</i18n>", "<i18", "n>",     "<i1", "8n>",
                                             "</i18",  "Name",    "Only", "Nested", "Lt",  "Gt",
                                             "Open",   "x",       " ",    "A\nB",   "A"};
    // A fixed seed makes the same pages in every run, so a failure can be repeated.
    unsigned seed = 20261220;
    auto next = [&seed] {
        // Unsigned arithmetic wraps on overflow, as this generator needs. The low bits of such a
        // sequence repeat quickly, so the next line takes the higher ones, giving 0 to 32767.
        seed = seed * 1103515245 + 12345;
        return (seed >> 16) & 0x7fff;
    };
    std::vector<std::string> pages = {"<i18<i18<i18n>n>n>Only</i18n>",
                                      "<i1<i18<i18n>n>8n>Name</i18n>"};
    for (int i = 0; i < 3000; ++i) {
        std::string page;
        // A page has 0 to 11 pieces, so empty pages occur too.
        for (unsigned n = next() % 12; n > 0; --n)
            page += pieces[next() % pieces.size()];
        pages.push_back(page);
    }
    for (const std::string& page : pages) {
        AcceptLanguage languages;
        std::string text = page;
        HTTPServer::translate(languages, text, *Config::current());
        // An assertion, not an expectation: it stops at the first page that differs and prints it
        // instead of reporting thousands.
        ASSERT_EQ(text, translatedInPlace(page, table)) << page;
    }
}

// A message file is parsed once and kept while its modification time and
// size stay; an edited file is read again.
TEST_F(Pages, MessageTablesAreReadAgainWhenTheirFileChanges) {
    auto translated = [] {
        AcceptLanguage languages;
        std::string text = "<i18n>Name</i18n>";
        HTTPServer::translate(languages, text, *Config::current());
        return text;
    };
    writeFile(dir / "messages", "Name = version one\n");
    setTime(dir / "messages", 1000);
    EXPECT_EQ(translated(), "version one");
    const auto first = MessageTable::load(dir / "messages");
    // Equal pointers show that the second load returned the kept table rather than an equal one
    // parsed anew.
    EXPECT_EQ(MessageTable::load(dir / "messages"), first);

    // The same size and time: the table read before still answers.
    writeFile(dir / "messages", "Name = version two\n");
    // "version one" and "version two" are equally long, and the time is put back to 1000, so
    // neither sign of a change is there although the contents differ.
    setTime(dir / "messages", 1000);
    EXPECT_EQ(translated(), "version one");

    // Only the time changes here; the next write changes only the size, since its time is set to
    // 2000 again. Either one alone must cause a new read.
    setTime(dir / "messages", 2000);
    EXPECT_EQ(translated(), "version two");
    writeFile(dir / "messages", "Name = version three, longer\n");
    setTime(dir / "messages", 2000);
    EXPECT_EQ(translated(), "version three, longer");

    // Once the file is gone the kept table may no longer answer: the key is shown as it stands and
    // load() gives null.
    ASSERT_EQ(unlink((dir / "messages").c_str()), 0);
    EXPECT_EQ(translated(), "Name");
    EXPECT_EQ(MessageTable::load(dir / "messages"), nullptr);
}

TEST_F(Pages, TranslatesAtMostAThousandKeys) {
    AcceptLanguage languages;
    std::string text;
    // One marker more than the limit. Each is followed by a comma, which lets the count below show
    // that no part of the page was lost.
    for (int i = 0; i < 1001; ++i)
        text += "<i18n>Only</i18n>,";
    HTTPServer::translate(languages, text, *Config::current());
    EXPECT_EQ(std::count(text.begin(), text.end(), ','), 1001);
    // The first and last opening tags being in the same place means there is at most one; the next
    // check shows that it exists and is the final one, so exactly 1000 were translated.
    EXPECT_EQ(text.find("<i18n>"), text.rfind("<i18n>"));
    EXPECT_TRUE(text.ends_with(",<i18n>Only</i18n>,"));
    std::string open = "<i18n>Only</i18n> <i18n>Name";
    HTTPServer::translate(languages, open, *Config::current());
    EXPECT_EQ(open, "only English Name");
}

TEST_F(Pages, ChoosesTheLanguageVariant) {
    writeFile(dir / "index.html", "english");
    writeFile(dir / "index_de.html", "deutsch");
    writeFile(dir / "index_de_CH.html", "schwiizerdütsch");
    setTime(dir / "index.html", 2000);
    setTime(dir / "index_de.html", 1000);
    // The language goes between name and ending: "index.html" for "de-CH" becomes
    // "index_de_CH.html". The file without a suffix counts as English, so {"en", "de"} gets it
    // although a German one exists, and asking for "index_en.html" falls back to it. A suffix in
    // the requested name wins over the preferences, as in the last row. A time of 0 means it is
    // not checked, because the Swiss file keeps the time it was written.
    const struct {
        std::vector<std::string> languages;
        std::string file;
        std::string expected;
        time_t time;
    } cases[] = {
        {{"de", "en"}, "index.html", "deutsch", 1000},
        {{"de-CH", "de"}, "index.html", "schwiizerdütsch", 0},
        {{"en", "de"}, "index.html", "english", 2000},
        {{"fr"}, "index.html", "english", 2000},
        {{"de"}, "index_en.html", "english", 2000},
        {{"en"}, "index_de.html", "deutsch", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.expected);
        AcceptLanguage languages = prefer(c.languages);
        EXPECT_EQ(HTTPServer::loadLocalized(languages, dir / c.file), c.expected);
        if (c.time) {
            EXPECT_EQ(languages.translationTime, c.time);
        }
    }
    AcceptLanguage none;
    // The message names the file as it was asked for, without a language suffix.
    EXPECT_EQ(thrownMessage([&] { HTTPServer::loadLocalized(none, dir / "gone.html"); }),
              "Cannot open " + dir / "gone.html");
}

TEST_F(Pages, ChoosesTheClientLanguage) {
    // Only the directories above the last part are made, so the "x" is there to have "i18n"
    // created.
    makeParentDirectories((dir / "Skivara/i18n/x").c_str());
    writeFile(dir / "Skivara/i18n/Messages_de_AT.properties", "");
    writeFile(dir / "Skivara/i18n/Messages_fr.properties", "");
    // Only the presence of a file counts, as these are empty. "it" has none and is passed over,
    // "de-AT" matches, and "fr" is not reached. The language is returned while the country is left
    // in `languages`; with no match the result is empty.
    AcceptLanguage languages = prefer({"it", "de-AT", "fr"});
    EXPECT_EQ(HTTPServer::chooseLanguage(languages, *Config::current()), "de");
    EXPECT_EQ(languages.chosenCountry, "AT");
    AcceptLanguage none = prefer({"it"});
    EXPECT_EQ(HTTPServer::chooseLanguage(none, *Config::current()), "");
}

TEST_F(Pages, ListsFourHundredNamesSorted) {
    const std::string listed = dir / "many";
    ASSERT_EQ(mkdir(listed.c_str(), 0700), 0);
    // More names than the listing shows. Capital "B" sorts before "a" by byte value but after it
    // when case is ignored, so the mixture reveals a wrong comparison. Counting from 1000 keeps
    // all numbers at four digits, where text order equals numeric order.
    for (int i = 0; i < 448; ++i)
        writeFile(listed + "/" + (i % 2 ? "B" : "a") + std::to_string(1000 + i), "x");
    writeFile(listed + "/toc.html", "");
    ASSERT_EQ(mkdir((listed + "/Sub").c_str(), 0700), 0);
    std::string listing;
    ASSERT_TRUE(HTTPServer::directoryListing("/many/index.html", listed, listing));
    EXPECT_TRUE(listing.starts_with("<h1>Directory /many/</h1>\n<table>\n"));
    std::vector<std::string> names;
    // The 9 is the length of the text searched for, so each name runs from there to the next
    // quote. Advancing `at` by one keeps the same link from being found again.
    for (size_t at = 0; (at = listing.find("<a href=\"", at)) != std::string::npos; ++at)
        names.push_back(listing.substr(at + 9, listing.find('"', at + 9) - at - 9));
    EXPECT_EQ(names.size(), 400u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](auto& a, auto& b) {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
    EXPECT_EQ(std::count(names.begin(), names.end(), "toc.html"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "."), 0);
    std::string small;
    // An empty directory still gets the link to its parent. The heading's path comes from the
    // first argument and need not match the directory on disk.
    ASSERT_TRUE(HTTPServer::directoryListing("/x/", listed + "/Sub", small));
    EXPECT_NE(small.find("<a href=\"../\">../</a>"), std::string::npos);
    EXPECT_FALSE(HTTPServer::directoryListing("/x/", dir / "none", small));
}

// A page built through the template steps, with the fragments present.
class Built : public Pages {
protected:
    // The base set-up has to run as well, for it sets the web directory and writes the message
    // files.
    void SetUp() override {
        Pages::SetUp();
        writeFile(dir / "head", "<head><meta charset=\"utf-8\">");
        writeFile(dir / "header", "<body><h6>top</h6>");
        writeFile(dir / "footer", "<p>bottom</p></body>");
    }
    // `path` must begin with a slash and have no query, because it is also appended to the web
    // directory to name the file. Each line in `headers` ends with its own "\r\n". The request is
    // parsed beforehand, so the socket does not carry it.
    std::string build(const std::string& path, const std::string& headers = "", int refresh = 0) {
        auto request = webtest::parse("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
        webtest::Peer peer;
        Socket socket(peer.ours);
        socket.setCloseWait(std::chrono::milliseconds(0));
        return HTTPServer::buildPage(socket, *request, dir.path(), dir.path() + path, refresh,
                                     false, false);
    }
};

TEST_F(Built, FillsFragmentsVariablesAndTranslations) {
    // The tags themselves pull in the fragments: "head" takes the place of "<head>", "header" of
    // "<body>", and "footer" of "</body>".
    writeFile(dir / "page.html",
              "<html><head><title>@PRODUCT@ @VERSION@</title></head><body>"
              "<i18n>Name</i18n> @SERVER@:@PORT@ @LOCALES@ <dd/>\xF6</body></html>");
    std::string page = build("/page.html", "Accept-Language: de, en-GB;q=0.5\r\n");
    EXPECT_TRUE(page.starts_with("<html><head><meta charset=\"utf-8\"><title>Dravnel 2.6.92n"));
    EXPECT_NE(page.find("<body><h6>top</h6>Name auf Deutsch @SERVER@:"), std::string::npos)
        << "no Host header leaves @SERVER@";
    EXPECT_NE(page.find(" de, en_GB "), std::string::npos);
    // The byte F6 is o-umlaut in Latin-1 and becomes C3 B6, since the head fragment declares
    // UTF-8. The next page has no head, thus no such declaration, and its byte stays.
    EXPECT_TRUE(page.ends_with("\xC3\xB6<p>bottom</p></body></html>")) << page;
    EXPECT_EQ(page.find("<dd/>"), std::string::npos);

    writeFile(dir / "latin.html", "<p>\xF6</p>");
    EXPECT_EQ(build("/latin.html"), "<p>\xF6</p>");
}

TEST_F(Built, StatusPageRefreshLine) {
    writeFile(dir / "status.html", "<html><head></head><body>#@STATUSNO@</body></html>");
    // The interval of 30 appears twice in the line, as the delay and in the address, so the
    // reloaded page goes on refreshing at the same pace.
    std::string page = build("/status.html", "Host: box\r\n", 30);
    EXPECT_NE(page.find("<meta http-equiv=\"Refresh\" content=\"30; url=http://box:"),
              std::string::npos);
    EXPECT_NE(page.find("/status.html?interval=30\">"), std::string::npos);
}

TEST_F(Built, OutdatedTranslationGetsABox) {
    writeFile(dir / "index.html", "<body>english</body>");
    writeFile(dir / "index_de.html", "<body>deutsch</body>");
    // The original is newer than its translation, which is what makes the translation outdated.
    setTime(dir / "index.html", 2000);
    setTime(dir / "index_de.html", 1000);
    std::string page = build("/index.html", "Accept-Language: de\r\n");
    EXPECT_NE(page.find("<h6>top</h6><table bgcolor=\"#FFC0C0\""), std::string::npos) << page;
    // The link names "index_en.html", which does not exist as a file. Linking to "index.html"
    // would give this browser the German page again, while the suffix asks for English and falls
    // back to the original, as the second build shows.
    EXPECT_NE(page.find("<a href=\"index_en.html\">original</a>"), std::string::npos);
    std::string original = build("/index_en.html", "Accept-Language: de\r\n");
    EXPECT_NE(original.find("english"), std::string::npos);
    EXPECT_EQ(original.find("#FFC0C0"), std::string::npos);
}

TEST_F(Built, ConfigurationErrorBoxLinksToItsHelp) {
    writeFile(dir / "page.html", "<body>x</body>");
    // mkdir makes one level at a time, so the parent has to come first.
    mkdir((dir / "config").c_str(), 0700);
    mkdir((dir / "config/error").c_str(), 0700);
    writeFile(dir / "config/error/mkisofs.html", "<body>help</body>");
    // Without an error no box appears; this is the page against which the next one is compared.
    EXPECT_EQ(build("/page.html"), "<body><h6>top</h6>x<p>bottom</p></body>");
    settings.get().setError(100, "Cannot read <mkisofs>", "/config/error/mkisofs.html");
    // The box goes between the header fragment and the page's own text, with the message escaped
    // for HTML.
    EXPECT_EQ(build("/page.html"),
              "<body><h6>top</h6><table bgcolor=\"#FF8080\" cellspacing=5 width=\"100%\">\n"
              "<tr><td><b>Server Configuration Error</b></td></tr>\n"
              "<tr><td>Cannot read &lt;mkisofs&gt;&nbsp;&nbsp;<a "
              "href=\"/config/error/mkisofs.html\">Solve...</a></td></tr>\n</table>\n<br>\n"
              "x<p>bottom</p></body>");
    // The help page for the error does not link to itself.
    EXPECT_EQ(build("/config/error/mkisofs.html").find("Solve"), std::string::npos);
    // Level 100 gave an error and 95 gives a warning. The help is now a sentence and not a path,
    // so the link leads to the general help page.
    settings.get().errorLevel = 95;
    settings.get().errorHelp = "Restart it";
    std::string warning = build("/page.html");
    EXPECT_NE(warning.find("Server Configuration Warning"), std::string::npos);
    EXPECT_NE(warning.find("href=\"/config/error/help.html\""), std::string::npos);
}

TEST_F(Built, MissingFragmentFailsThePage) {
    unlink((dir / "footer").c_str());
    writeFile(dir / "page.html", "<body>x</body>");
    // The "</body>" calls for the footer. A fragment that cannot be read throws instead of giving
    // a page without it.
    EXPECT_EQ(thrownMessage([&] { build("/page.html"); }), "Cannot open " + dir / "footer");
}

TEST_F(Built, JnlpCarriesStoredArgumentsForItsPeer) {
    ClientArguments& store = ClientArguments::instance();
    store.clear();
    time_t now = 5000;
    int pauses = 0;
    // The store gets a clock and a pause. Each pause moves the clock by one second, so waiting
    // takes no real time and can be counted. Both functions refer to local variables, so they must
    // be taken out again before this test returns.
    store.setClock([&] { return now; },
                   [&] {
                       ++pauses;
                       ++now;
                   });
    std::string path = "/x.jnlp?a&b<c>";
    // store() cuts the query off the path and splits it at each "&", here into "a" and "b<c>". It
    // is filed under "unknown", the name by which the peer of build() is later found.
    store.store("unknown", path);
    EXPECT_EQ(path, "/x.jnlp");
    writeFile(dir / "x.jnlp", "<jnlp><argument>fixed</argument></jnlp>");
    // The stored arguments come before the one in the file and are escaped.
    const std::string both =
        "<jnlp><argument>a</argument>\n\t\t<argument>b&lt;c&gt;</argument>\n\t\t"
        "<argument>fixed</argument></jnlp>";
    EXPECT_EQ(build("/x.jnlp"), both);
    // Stored at 5000, the arguments are still given at 5019, and having been given once does not
    // use them up. At 5020 they are gone.
    now += 19;
    EXPECT_EQ(build("/x.jnlp"), both) << "again within 20 seconds";
    std::string other = "<argument>";
    EXPECT_EQ(store.insertInto("10.0.0.9", other), "") << "another peer gets none";
    now += 1;
    EXPECT_EQ(build("/x.jnlp"), "<jnlp><argument>fixed</argument></jnlp>");

    // A second request within 10 seconds waits until the first arguments
    // are older than that.
    now = 9000;
    std::string first = "/y.jnlp?one";
    store.store("p", first);
    now += 3;
    // Empty parts count, so "two&&" gives three arguments, the last two empty.
    std::string second = "/y.jnlp?two&&";
    store.store("p", second);
    // The first arguments date from 9000 and the second request comes at 9003. At 9010 they are
    // exactly 10 seconds old, which is not yet older than 10, so the wait ends at 9011, after 8
    // pauses.
    EXPECT_EQ(pauses, 8);
    std::string page = "<argument>";
    EXPECT_EQ(store.insertInto("p", page),
              "<argument>two</argument>\n\t\t<argument></argument>\n\t\t"
              "<argument></argument>\n\t\t");
    store.setClock(nullptr, nullptr);
    store.clear();
}

// The Host header goes into URLs and attributes (the refresh line, links of
// the template) percent-encoded, so it neither ends the attribute nor forms
// another variable.
TEST_F(Built, HostIsEncodedWhereverItGoes) {
    // The same host is used twice: in the refresh line, which the server adds, and in the
    // template's own link.
    writeFile(dir / "status.html",
              "<html><head></head><body><a href=\"http://@SERVER@:@PORT@/x\">x</a></body></html>");
    const std::string port = std::to_string(Config::current()->getActiveInt("portNo"));
    const struct {
        std::string host;
        std::string inUrl;
    } cases[] = {
        {"box", "box"},
        {"x\"><script>alert(1)</script>", "x%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E"},
        {"@CONFIGDIR@", "%40CONFIGDIR%40"},
        {"@PORT@", "%40PORT%40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string page = build("/status.html", "Host: " + c.host + "\r\n", 10);
        EXPECT_NE(page.find("<head>\n<meta http-equiv=\"Refresh\" content=\"10; url=http://" +
                            c.inUrl + ":" + port + "/status.html?interval=10\">"),
                  std::string::npos)
            << page;
        EXPECT_NE(page.find("<a href=\"http://" + c.inUrl + ":" + port + "/x\">"),
                  std::string::npos);
        EXPECT_EQ(page.find("<script>"), std::string::npos);
        // The template's variables are filled in and an "@" from the host is written as %40, so
        // none may be left.
        EXPECT_EQ(page.find('@'), std::string::npos) << "a variable was formed";
    }
}

// Texts from clients reach the status page as they were sent: a variable
// written in a user or session name is shown, never expanded; the same
// variable in the template is.
TEST_F(Built, VariablesAreExpandedInTemplateTextOnly) {
    settings.flag("showUsers", true);
    settings.flag("askForProjectInfo", true);
    Status::instance().clear();
    Status::instance().addSession("20240101", "10:00:00", "@CONFIGDIR@/", 1, "OK @PORT@", "i", "a",
                                  "@HTTPDIR@/", "c");
    // The source is set for the whole process and has to be taken out after the page is built, or
    // later status pages would show this row.
    Status::setSessionSource([] {
        return std::vector<Status::SessionRow>{
            {"@CONFIGDIR@/", "10.0.0.1", "20240101 10:00:00", 5, "@VERSION@<b>"}};
    });
    writeFile(dir / "status.html",
              "<body>[@CONFIGDIR@/]<table><!-- openSessions --></table>"
              "<table><!-- sessions --></table></body>");
    const std::string page = build("/status.html");
    Status::setSessionSource(nullptr);
    Status::instance().clear();

    std::string configDir = Config::current()->configDir.str();
    // The template writes a slash after the variable, so trailing ones are dropped here to compare
    // with exactly one.
    while (!configDir.empty() && configDir.back() == '/')
        configDir.pop_back();
    const size_t expanded = page.find("[" + configDir + "/]");
    EXPECT_NE(expanded, std::string::npos) << page;
    // The search starts one character into the path already found, so it cannot find that one
    // again. Another hit would mean that the variable in a client's text was expanded.
    EXPECT_EQ(page.find(configDir, expanded + 2), std::string::npos) << page;
    EXPECT_EQ(page.find(dir.path() + "/"), std::string::npos) << "no @HTTPDIR@ expanded";
    for (const std::string shown :
         {">&#64;CONFIGDIR&#64;/@10.0.0.1</td>", ">&#64;VERSION&#64;&lt;b&gt;</td>",
          ">&#64;CONFIGDIR&#64;/</td>", ">OK &#64;PORT&#64;</td>", ">&#64;HTTPDIR&#64;/</td>"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown << "\n" << page;
}

// File names and error texts in links: each is escaped for the attribute
// and encoded as a URL part, so none ends the attribute or names a scheme.
TEST_F(Built, FileNamesAndErrorHelpInLinksAreEscaped) {
    const std::string listed = dir / "files";
    ASSERT_EQ(mkdir(listed.c_str(), 0700), 0);
    // As a bare link the first name would be read as a script scheme and the last as a place
    // within the page. The link therefore has ":" as %3A and "#" as %23, while the visible text is
    // only escaped for HTML.
    for (const char* name : {"javascript:alert(1)", "a\"b.txt", "@CONFIGDIR@", "#top"})
        writeFile(listed + "/" + name, "x");
    std::string listing;
    ASSERT_TRUE(HTTPServer::directoryListing("/files/", listed, listing));
    for (const std::string link :
         {"<a href=\"javascript%3Aalert%281%29\">javascript:alert(1)</a>",
          "<a href=\"a%22b.txt\">a&quot;b.txt</a>",
          "<a href=\"%40CONFIGDIR%40\">&#64;CONFIGDIR&#64;</a>", "<a href=\"%23top\">#top</a>"})
        EXPECT_NE(listing.find(link), std::string::npos) << link << "\n" << listing;

    writeFile(dir / "page.html", "<body>x</body>");
    // Help that begins with a slash is used as the link's path. Its quotes become &quot;, so what
    // follows stays inside the attribute.
    settings.get().setError(100, "bad", "/help\" onmouseover=\"alert(1)");
    EXPECT_NE(
        build("/page.html").find("<a href=\"/help&quot; onmouseover=&quot;alert(1)\">Solve...</a>"),
        std::string::npos);

    writeFile(dir / "o'k.html", "<body>english</body>");
    writeFile(dir / "o'k_de.html", "<body>deutsch</body>");
    setTime(dir / "o'k.html", 2000);
    setTime(dir / "o'k_de.html", 1000);
    // The link to the original is built from the file's name, so the apostrophe must be encoded
    // there too, as %27.
    EXPECT_NE(build("/o'k.html", "Accept-Language: de\r\n")
                  .find("<a href=\"o%27k_en.html\">original</a>"),
              std::string::npos);
}

}  // namespace
