// The status tables: the recent-jobs ring and its counters, the history read
// back, the writers' states, escaping of client texts and the JSON document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "WebTesting.h"
#include "protocol/WriterStatus.h"
#include "support/TestSupport.h"
#include "web/Status.h"

using namespace testsupport;

namespace {

// Status and WriterStatus hold state for the whole process, so the fixture clears both around a
// test; a row, clock or source left behind would show up in the next one. The log directory is a
// temporary one, which keeps the history a test reads apart from real logs.
class StatusTables : public ::testing::Test {
protected:
    void SetUp() override {
        settings.text("logDir", dir.path());
        Status::instance().clear();
    }
    // Passing nullptr takes the clock and the two sources away again.
    // StoreFiguresComeFromTheStoreSource relies on this, since it begins with no store source set.
    void TearDown() override {
        Status::instance().clear();
        Status::instance().setClock(nullptr);
        Status::setSessionSource(nullptr);
        Status::setStoreSource(nullptr);
        for (int i = 0; i < WriterStatus::kEntries; ++i)
            WriterStatus::at(i).clear();
    }
    // The date, the time and the last four texts are the same for each job, so tests tell jobs
    // apart by number, user, result or size. The final "c" comes back as "contents" in the JSON
    // document.
    static void add(long long kb, const std::string& result, const std::string& user = "ann") {
        Status::instance().addSession("20240101", "10:00:00", user, kb, result, "i", "a", "p", "c");
    }
    // Counts matches that do not overlap, since the search resumes after the whole match. The part
    // must not be empty: the position would stay at 0 and the loop would not end.
    static int count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
            ++n;
        return n;
    }
    // Members are destroyed in reverse order, so settings, whose logDir names this directory, goes
    // away first.
    TempDir dir;
    webtest::Settings settings;
};

TEST_F(StatusTables, RingKeepsTheNewestHundredAndShowsHistoryLength) {
    for (int i = 0; i < 150; ++i)
        add(1, "OK");
    // The limit of 1000 is above the 150 jobs added, so the size shows the ring's own bound. The
    // list runs from newest to oldest: jobs 1 to 50 were dropped and number 51 comes last.
    EXPECT_EQ(Status::instance().recentJobs(1000).size(), 100u);
    EXPECT_EQ(Status::instance().recentJobs(1000).back().number, 51);
    // This shortens the table and not the ring: jobs 150 down to 141 are shown, 140 is not.
    settings.number("historyLength", 10);
    const std::string table = Status::instance().sessionsTable(*Config::current());
    EXPECT_EQ(count(table, "<tr>"), 10);
    EXPECT_NE(table.find("<tr><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">150</td>"),
              std::string::npos);
    EXPECT_NE(table.find(">141</td>"), std::string::npos);
    EXPECT_EQ(table.find(">140</td>"), std::string::npos);
}

TEST_F(StatusTables, ATranslatedCellColourGivesTheSameRows) {
    add(5, "OK", "ann");
    add(7, "Error: no disc", "bob");
    settings.flag("askForProjectInfo", true);
    std::string keyed = Status::instance().sessionsTable(*Config::current());
    const std::string coloured = Status::instance().sessionsTable(*Config::current(), "\"#abcdef\"");
    const std::string key = Status::kCellColourKey;
    // Guards the comparison below, which would prove little on a table that holds no colour key to
    // replace.
    ASSERT_GT(count(keyed, key), 10);
    // The step of 9 is the length of the inserted colour, seven characters and two quotes, and
    // carries the search past the text just put in.
    for (size_t at = 0; (at = keyed.find(key, at)) != std::string::npos; at += 9)
        keyed.replace(at, key.size(), "\"#abcdef\"");
    EXPECT_EQ(coloured, keyed);
}

TEST_F(StatusTables, SizesAndTotals) {
    // The sizes sit around the switch from KB to MB: 1024 still shows in KB, 1025 already in MB.
    // Fractions are cut, not rounded: 3000 / 1024 is 2.9 and shows 2, 900000 / 1024 is 878.9 and
    // shows 878.
    const struct {
        long long kb;
        const char* result;
        const char* shown;
    } cases[] = {
        {1024, "OK", ">1024 KB</td>"},
        {1025, "OK 2 copies", ">1 MB</td>"},
        {3000, "OK", ">2 MB</td>"},
        {900000, "Error: no disc", ">878 MB</td>"},
    };
    for (const auto& c : cases)
        add(c.kb, c.result);
    const std::string table = Status::instance().sessionsTable(*Config::current());
    for (const auto& c : cases)
        EXPECT_NE(table.find(c.shown), std::string::npos) << c.shown;
    const std::string totals = Status::instance().statisticsTable();
    // Three OK jobs of 1 + 1 + 2 MB; the failed one counts nowhere.
    EXPECT_NE(
        totals.find(
            "Sessions</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">3</td>"),
        std::string::npos)
        << totals;
}

TEST_F(StatusTables, ClientTextsAreEscapedAndUsersCanBeHidden) {
    add(1, "OK <b>", "<script>alert(1)</script>");
    // Name and project both carry markup characters, so a table that escapes one and forgets the
    // other fails.
    Status::setSessionSource([] {
        return std::vector<Status::SessionRow>{
            {"<img src=x>", "10.0.0.1", "20240101 10:00:00", 5, "a&b"}};
    });
    std::string jobs = Status::instance().sessionsTable(*Config::current());
    std::string open = Status::instance().openSessionsTable(*Config::current());
    EXPECT_EQ(jobs.find("<script>"), std::string::npos);
    EXPECT_NE(jobs.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(jobs.find("OK &lt;b&gt;"), std::string::npos);
    EXPECT_NE(open.find("&lt;img src=x&gt;@10.0.0.1"), std::string::npos);
    EXPECT_NE(open.find("a&amp;b"), std::string::npos);
    EXPECT_EQ(Status::instance().json(*Config::current()).find("<script>"), std::string::npos);

    // With users hidden, the check looks for the bare letters "img", so a name that is still shown
    // in escaped form fails as well.
    settings.flag("showUsers", false);
    EXPECT_NE(Status::instance().sessionsTable(*Config::current()).find(">anonymous</i18n></td>"),
              std::string::npos);
    EXPECT_EQ(Status::instance().openSessionsTable(*Config::current()).find("img"),
              std::string::npos);
}

TEST_F(StatusTables, HistoryIsReadBackAsTotalsBeforeStart) {
    // Fields are separated by spaces, so a space inside a text is stored as an underscore:
    // my_project_ reads back with a space at its end. The sixth field is the size in bytes,
    // 2097152 being 2 MB. In the second line it is abc, not a number, and the line is skipped.
    writeFile(dir / "sessions",
              "20240101 10:00:00 ann x x 2097152 x OK my_project_ i a p c\n"
              "20240101 11:00:00 bob x x abc x OK\n"
              "20240102 09:00:00 cid x x 1048576 x no_disc\n"
              "20240103 09:00:00 dan x x 3221225472 x OK\n");
    Status::instance().loadHistory();
    auto jobs = Status::instance().recentJobs(10);
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0].number, 3) << "the skipped line leaves no gap";
    EXPECT_EQ(jobs[0].user, "dan");
    EXPECT_EQ(jobs[2].result, "OK");
    EXPECT_EQ(jobs[2].projects[0], "my project ");
    EXPECT_EQ(jobs[1].result, "no disc");
    // The first column covers jobs since the start, so it counts this one alone, and its 2048 KB
    // make 0 GB. The 3 GB in the second column come from dan's 3221225472 bytes; the other sizes
    // are too small to add another.
    add(2048, "OK");
    const std::string totals = Status::instance().statisticsTable();
    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    EXPECT_NE(totals.find("Sessions</i18n></td>" + cell + "1</td>" + cell + "3</td>"),
              std::string::npos)
        << totals;
    EXPECT_NE(totals.find("GB written</i18n></td>" + cell + "0</td>" + cell + "3</td>"),
              std::string::npos)
        << totals;
}

TEST_F(StatusTables, WritersShowTheirStates) {
    Config& config = settings.get();
    config.writers.count = 3;
    config.writers[0].name = "SIM <One>";
    config.writers[0].media = "CD-R, CD-RW";
    config.writers[1].name = "SIM Two";
    config.writers[2].name = "SIM Three";
    Status::instance().setClock([] { return time_t{100000}; });
    WriterStatus::at(1).state = WriterStatus::kReserved;
    // Five seconds past the deadline on the fixed clock: the table has to show 00:00:00 and not a
    // negative time.
    WriterStatus::at(1).reservationDeadline = 100000 - 5;
    WriterStatus::at(2).state = WriterStatus::kWriting;
    WriterStatus::at(2).percentDone = 42;
    const std::string rows = Status::instance().writersTable(*Config::current());
    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    EXPECT_NE(
        rows.find(cell + "1</td>" + cell + "SIM &lt;One&gt;</td>" + cell + "CD-R, CD-RW</td>" +
                  cell + "<i18n>free</i18n></td>" + cell + "&nbsp;</td></tr>"),
        std::string::npos)
        << rows;
    EXPECT_NE(rows.find("<i18n>reserved</i18n></td>" + cell + "00:00:00</td>"), std::string::npos);
    EXPECT_NE(rows.find("<i18n>writing</i18n> (cdrecord)</td>" + cell + "&nbsp;42%</td>"),
              std::string::npos);
    // 90061 seconds are one day and 3661 seconds; the day is dropped and 01:01:01 is shown.
    WriterStatus::at(1).reservationDeadline = 100000 + 90061;
    EXPECT_NE(Status::instance().writersTable(*Config::current()).find(">01:01:01</td>"),
              std::string::npos);
    const std::string json = Status::instance().json(*Config::current());
    EXPECT_NE(json.find("\"name\": \"SIM \\u003cOne\\u003e\""), std::string::npos) << json;
    const nlohmann::json writers = nlohmann::json::parse(json).at("writers");
    ASSERT_EQ(writers.size(), 3u) << json;
    EXPECT_EQ(writers[0].at("name"), "SIM <One>");
    EXPECT_EQ(writers[2].at("state"), "writing");
    EXPECT_EQ(writers[2].at("stateCode"), 4);
    EXPECT_EQ(writers[2].at("percentDone"), 42);
}

// Client texts may hold any bytes (a session named with %E9 decodes to a
// lone Latin-1 byte; the history file keeps it): the document stays JSON,
// with U+FFFD for each byte that is not UTF-8, and the field names and
// nesting clients read stay as they are.
TEST_F(StatusTables, JsonStaysValidWithTextsThatAreNotUtf8) {
    settings.flag("askForProjectInfo", true);
    add(2048, "OK caf\xE9", "caf\xE9");
    add(1, "OK", "caf\xC3\xA9 \xF0\x9F\x92\xBF");  // already UTF-8: kept
    // The project ends in two bytes that are not UTF-8, and two replacement characters are
    // expected: a run of bad bytes is not folded into one.
    Status::setSessionSource([] {
        return std::vector<Status::SessionRow>{
            {"j\xF6rg", "10.0.0.1", "20240101 10:00:00", 5, "caf\xE9\xFF"}};
    });
    // In order: open projects, projects on disk, spool used and spool limit. The last two are in
    // KB while the document gives MB, so 3072 becomes 3 and 10240 becomes 10.
    Status::setStoreSource([] { return Status::StoreFigures{1, 2, 3072, 10240}; });
    const std::string text = Status::instance().json(*Config::current());
    nlohmann::ordered_json document;  // keeps the order of the fields
    // The parser refuses invalid UTF-8, so a stray byte that was let through fails here.
    ASSERT_NO_THROW(document = nlohmann::ordered_json::parse(text)) << text;
    const std::string replacement = "\xEF\xBF\xBD";
    const nlohmann::ordered_json& jobs = document.at("recentJobs");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].at("user"), "caf\xC3\xA9 \xF0\x9F\x92\xBF");
    EXPECT_EQ(jobs[1].at("user"), "caf" + replacement);
    EXPECT_EQ(jobs[1].at("result"), "OK caf" + replacement);
    EXPECT_EQ(jobs[1].at("sizeKB"), 2048);
    EXPECT_EQ(jobs[1].at("contents"), "c");
    const nlohmann::ordered_json& open = document.at("openSessions").at(0);
    EXPECT_EQ(open.at("user"), "j" + replacement + "rg");
    EXPECT_EQ(open.at("project"), "caf" + replacement + replacement);
    EXPECT_EQ(open.at("peer"), "10.0.0.1");

    std::vector<std::string> keys;
    for (const auto& item : document.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "time", "connections",
                                              "projects", "writers", "openSessions", "recentJobs",
                                              "statistics", "store"}));
    EXPECT_EQ(document.at("projects").at("open"), 1);
    EXPECT_EQ(document.at("statistics").at("sessionsSinceStart"), 2);
    EXPECT_EQ(document.at("store").at("spoolUsedMB"), 3);
    EXPECT_EQ(document.at("store").at("spoolLimitMB"), 10);
    EXPECT_EQ(document.at("store").at("projectsOnDisk"), 2);

    // With no source the field stays and holds null; at() would throw if it were missing.
    Status::setStoreSource(nullptr);
    EXPECT_TRUE(
        nlohmann::json::parse(Status::instance().json(*Config::current())).at("store").is_null());
}

TEST_F(StatusTables, StoreFiguresComeFromTheStoreSource) {
    EXPECT_NE(Status::instance().storeTable(*Config::current()).find(">? <i18n>projects</i18n>"),
              std::string::npos);
    // The 2 open projects are expected in connectsTable, the 7 on disk in storeTable.
    Status::setStoreSource([] { return Status::StoreFigures{2, 7, 3 * 1024, 4000 * 1024}; });
    const std::string store = Status::instance().storeTable(*Config::current());
    EXPECT_NE(store.find(">7 <i18n>projects</i18n>"), std::string::npos);
    EXPECT_NE(store.find(">3 <i18n>MB</i18n></td>"), std::string::npos);
    EXPECT_NE(store.find(">4000 <i18n>MB</i18n></td>"), std::string::npos);
    EXPECT_NE(
        Status::instance()
            .connectsTable(*Config::current())
            .find(
                "Projects</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2</td>"),
        std::string::npos);
}

}  // namespace
