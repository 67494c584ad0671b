// The history files: the connects, sessions and CDinfos lines, their
// reading back, the error mail and the hand-over to the recent jobs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "ProtocolTestSupport.h"
#include "foundation/Thread.h"
#include "protocol/Edition.h"
#include "protocol/History.h"
#include "protocol/Job.h"
#include "protocol/JobRecord.h"
#include "protocol/JobRecordSink.h"
#include "protocol/Mailer.h"
#include "protocol/TimeText.h"
#include "protocol/WriterStatus.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"

using namespace protocoltest;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// A fixed local time: 2024-03-05 14:07:09.
time_t fixedTime() {
    struct tm local {};
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 9;
    // With -1 mktime decides itself whether summer time applies, so the local hour stays 14 in
    // whatever time zone the tests run.
    local.tm_isdst = -1;
    return mktime(&local);
}

// The text wraps after a day instead of counting on: 25 hours (90000 s) read 01:00:00, and a
// negative length counts back from midnight, so -5 gives 23:59:55.
TEST(HistoryLines, DurationsReadAsATimeOfDay) {
    const std::pair<long long, const char*> cases[] = {
        {0, "00:00:00"},         {184, "00:03:04"}, {3600 * 23 + 59 * 61, "23:59:59"},
        {25 * 3600, "01:00:00"}, {-5, "23:59:55"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(History::durationText(seconds), text) << seconds;
}

// The identity is padded with blanks to 20 characters but not cut when longer, and the byte count
// is right-aligned in 10, which the largest 32-bit value just fills. Each blank, tab or line end
// in the name becomes one underscore, and an empty name becomes a single one.
TEST(HistoryLines, ConnectsLine) {
    const time_t start = fixedTime();
    struct Case {
        std::string user;
        uint32_t bytes;
        time_t lasted;
        std::string line;
    };
    const Case cases[] = {
        {"abc", 0, 184, "20240305 14:07:09 abc" + std::string(17, ' ') + " 00:03:04          0\n"},
        {"a-much-longer-identity-than-20", 4294967295u, 1,
         "20240305 14:07:09 a-much-longer-identity-than-20 00:00:01 4294967295\n"},
        // Identities decoded from system and user never split the line or a field.
        {"two words\n\tand\r", 7, 0,
         "20240305 14:07:09 two_words__and_" + std::string(5, ' ') + " 00:00:00          7\n"},
        {"", 0, 0, "20240305 14:07:09 _" + std::string(19, ' ') + " 00:00:00          0\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(History::connectsLine(start, c.user, c.bytes, start + c.lasted), c.line)
            << c.user;
}

// The size is the current blocks less the remaining ones, at 2 KB each: (300 - 100) * 2 = 400. A
// negative difference gives 0. Sectors of 2352 bytes count 2 KB too, so 201 blocks give 402.
TEST(HistoryLines, SizeFromTheBlocksWritten) {
    EXPECT_EQ(History::sizeKB(2048, 300, 100), 400);
    EXPECT_EQ(History::sizeKB(2048, 100, 100), 0);
    EXPECT_EQ(History::sizeKB(2048, 50, 100), 0);
    EXPECT_EQ(History::sizeKB(2352, 301, 100), 402);
}

// Both durations run up to facts.now: 300 s since jobStartTime and 65 s since writeStartTime. The
// line carries bytes, so 400 KB become 409600; sessionTime does not show in it.
TEST(HistoryLines, SessionsLineAndItsReadingBack) {
    History::SessionsFacts facts;
    facts.now = fixedTime();
    facts.sessionTime = facts.now - 600;
    facts.jobStartTime = facts.now - 300;
    facts.writeStartTime = facts.now - 65;
    facts.user = "abc";
    facts.sizeKB = 400;
    facts.types = "SD";
    facts.result = "Cannot write disc";
    const std::string head = "20240305 14:07:09 abc" + std::string(17, ' ') +
                             " 00:05:00 00:01:05 409600 SD Cannot_write_disc";
    EXPECT_EQ(History::sessionsLine(facts), head + "\n");

    // With withProject set, four more fields follow. An empty one stays as nothing between two
    // blanks, which keeps the later ones in their places when the line is split again.
    facts.withProject = true;
    facts.projects[0] = "Ann Lee";
    facts.projects[2] = "Photos\t2024";
    facts.projects[3] = "jpg";
    const std::string line = History::sessionsLine(facts);
    EXPECT_EQ(line, head + " Ann_Lee  Photos_2024 jpg\n");

    // Reading back turns underscores into blanks, so the tab in the third project returns as a
    // blank.
    auto entry = History::parseSessionsLine(line);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->date, "20240305");
    EXPECT_EQ(entry->time, "14:07:09");
    EXPECT_EQ(entry->user, "abc");
    EXPECT_EQ(entry->bytes, 409600);
    EXPECT_EQ(entry->types, "SD");
    EXPECT_EQ(entry->result, "Cannot write disc");
    EXPECT_EQ(entry->projects[0], "Ann Lee");
    EXPECT_EQ(entry->projects[1], "");
    EXPECT_EQ(entry->projects[2], "Photos 2024");
    EXPECT_EQ(entry->projects[3], "jpg");

    // A size that is not a number gives no entry at all, rather than one with a size of 0.
    EXPECT_FALSE(History::parseSessionsLine("20240305 14:07:09 abc 00:00:00 00:00:00 x S OK\n"));
}

// Runs writeSessionRecord with a fixed clock, a temporary log directory, a shell script as mail
// program and a vector that collects the jobs handed on. The clock, job sink, mail program and
// writer table outlive a test, so TearDown has to put them back.
class HistoryRecord : public ::testing::Test {
protected:
    void SetUp() override {
        config->setError(0, String(""), String(""));
        setItem("logDir", String(logs.path().c_str()));
        History::setClock([] { return fixedTime(); });
        History::setJobSink([this](const History::Job& job) { jobs.push_back(job); });
        Mailer::setProgram(mailer);
        writeFile(mailer, "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; cat; } >> " + mails + "\n",
                  0755);
        WriterStatus& writer = WriterStatus::at(3);
        writer.clear();
        // The record is written for the writer that the calling thread owns; without an owned
        // entry writeSessionRecord throws.
        writer.owner = Thread::currentThread();
        writer.writeStartTime = fixedTime() - 65;
        writer.medium.sectorSize = 2048;
        writer.medium.blocksCurrent = 300;
        writer.medium.blocksRemaining = 100;
        writer.medium.blocksTotal = 359849;
        writer.medium.manufacturerIndex = 12;
        writer.medium.erasable = 1;
        writer.medium.writeSpeed = 16;
        who.userId = "abc";
        who.clientUserName = "ann";
        who.peerAddress = "10.0.0.5";
        who.sessionTime = fixedTime() - 600;
        who.startTime = fixedTime() - 900;
    }
    // The job of the test, made with the options and owner as they stand.
    Job& job() {
        // The job is made on first use and then kept, so a test has to set options and who before
        // its first call.
        if (!made) {
            made = std::make_unique<Job>(sink, std::make_shared<Edition>(), who, options, nullptr);
            made->jobStartTime = fixedTime() - 300;
        }
        return *made;
    }
    void TearDown() override {
        // A mail still under way runs the script in the temporary directory, so it has to end
        // before the program is switched and the directory goes.
        Mailer::waitForBackground();
        WriterStatus::at(3).clear();
        History::setClock(nullptr);
        History::setJobSink(nullptr);
        Mailer::setProgram("mail");
    }
    void setItem(const char* name, const ConfigItem::Value& value) {
        config->item(config->itemIndex(name)).activeValue = value;
    }
    std::string mailed() {
        // Mails are sent in the background; reading the file before they end could miss one and
        // let a test that expects no mail pass.
        Mailer::waitForBackground();
        return testsupport::fileExists(mails) ? readFile(mails) : "";
    }
    void writeFile(const std::string& path, const std::string& text, int mode) {
        testsupport::writeFile(path, text, mode);
    }

    TempDir logs;
    TempDir bin;
    std::string mailer = bin / "mail";
    std::string mails = bin / "mails";
    testsupport::ScopedConfig config;
    Options options;
    Job::Owner who;
    JobRecordSink sink{JobRecords::create("abc", "burn")};
    // Declared after sink, so that the job is destroyed before the sink it was made with.
    std::unique_ptr<Job> made;
    std::vector<History::Job> jobs;
};

TEST_F(HistoryRecord, FailureGoesToAllThreePlacesAndTheMailKeepsItsBlanks) {
    config->eMailOnError = String("admin@example.org");
    History::writeSessionRecord(job(), "S", "Cannot write disc");
    const std::string head = "20240305 14:07:09 abc" + std::string(17, ' ') + " 00:05:00 00:01:05";
    EXPECT_EQ(readFile(logs / "sessions"), head + " 409600 S Cannot_write_disc\n");
    EXPECT_EQ(readFile(logs / "CDinfos"),
              "12     -1   -1        unknown RW 359849    300    100 16 Cannot_write_disc\n");
    // The mail carries the owner's start time, 900 s before the clock and so 13:52:09, not the
    // time of the sessions line.
    EXPECT_EQ(mailed(), "-s|CD-Writer-Error|admin@example.org|\n" +
                            timetext::dateTime(who.startTime) + " abc S Cannot write disc\n");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].date, "20240305");
    // The same user and time as the sessions line read back after a restart.
    EXPECT_EQ(jobs[0].time, "14:07:09");
    EXPECT_EQ(jobs[0].user, "abc");
    EXPECT_EQ(jobs[0].sizeKB, 400);
    EXPECT_EQ(jobs[0].result, "Cannot write disc");
}

// A result of OK in any of these spellings sends no mail, and neither does a failure when the
// address is unset or empty. The job is still handed on each time, hence five entries.
TEST_F(HistoryRecord, NoMailForOkOrWithoutAnAddress) {
    struct Case {
        std::optional<std::string> address;
        const char* result;
    };
    const Case cases[] = {
        {"admin@example.org", "OK"},
        {"admin@example.org", "ok"},
        {"admin@example.org", "Ok"},
        {std::nullopt, "failed"},
        {"", "failed"},
    };
    for (const Case& c : cases) {
        if (c.address)
            config->eMailOnError = String(c.address->c_str());
        else
            config->eMailOnError.reset();
        History::writeSessionRecord(job(), "A", c.result);
    }
    EXPECT_EQ(mailed(), "");
    EXPECT_EQ(jobs.size(), 5u);
}

TEST_F(HistoryRecord, ProjectTextsOnlyWithAskForProjectInfo) {
    options.projectFrom = "Ann";
    options.projectTo = "Bo b";  // label and contents stay at "-"
    // The two passes append to the same sessions file: the first line ends after the result, the
    // second carries the four project fields. The blank in "Bo b" is an underscore in the file but
    // stays a blank in the job handed on.
    for (bool ask : {false, true}) {
        setItem("askForProjectInfo", Boolean(ask));
        History::writeSessionRecord(job(), "I", "OK");
    }
    const std::string head =
        "20240305 14:07:09 abc" + std::string(17, ' ') + " 00:05:00 00:01:05 409600 I OK";
    EXPECT_EQ(readFile(logs / "sessions"), head + "\n" + head + " Ann Bo_b - -\n");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].projects[1], "Bo b");
}

TEST_F(HistoryRecord, WithoutAWriterNothingIsWritten) {
    // The missing writer must be noticed before the first file is opened, so that no half-finished
    // record is left behind.
    WriterStatus::at(3).owner = nullptr;
    EXPECT_EQ(testsupport::thrownMessage([&] { History::writeSessionRecord(job(), "S", "OK"); }),
              "Internal error: Has no writer");
    EXPECT_FALSE(testsupport::fileExists(logs / "sessions"));
    EXPECT_TRUE(jobs.empty());
}

TEST_F(HistoryRecord, UnwritableSessionsFileSkipsTheRest) {
    // The directory does not exist, so the sessions file cannot be opened. writeSessionRecord
    // returns without throwing, and the mail and the hand-over to the job sink are left out too.
    setItem("logDir", String((logs / "missing").c_str()));
    config->eMailOnError = String("admin@example.org");
    History::writeSessionRecord(job(), "S", "failed");
    EXPECT_EQ(mailed(), "");
    EXPECT_TRUE(jobs.empty());
    EXPECT_FALSE(testsupport::fileExists(logs / "missing/CDinfos"));
}

TEST_F(HistoryRecord, ConnectsRecordOfAServer) {
    Connection server{nullptr};
    server.client.userId = "abc";
    server.bytesAnnounced = 42;
    History::writeConnectsRecord(server);
    const std::string line = readFile(logs / "connects");
    // Date, time and a blank take 18 characters, the padded identity and its blank 21. The last 12
    // are a blank, the count in 10 columns and the line end. The duration in between is not
    // compared.
    EXPECT_EQ(line.substr(0, 18), timetext::dateTime(server.startTime) + " ");
    EXPECT_EQ(line.substr(18, 21), "abc" + std::string(17, ' ') + " ");
    EXPECT_EQ(line.substr(line.size() - 12), "         42\n");
}

TEST(Mailer, HungProgramIsEndedAtTheTimeLimit) {
    // As in the daemon, a mail program that leaves without reading makes the
    // write fail instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    TempDir bin;
    const std::string program = bin / "mail";
    // The script reads the whole text first, so the write succeeds and only the wait for its end
    // can run into the limit. With exec the sleep replaces the shell and is itself the process to
    // be ended.
    testsupport::writeFile(program, "#!/bin/sh\ncat > /dev/null\nexec sleep 30\n", 0755);
    Mailer::setProgram(program);
    Mailer::setTimeLimit(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Mailer::send("subject", "a@b", "text\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // The address is the third argument, after -s and the subject. What the program prints reaches
    // the callback line by line, without line ends.
    testsupport::writeFile(program, "#!/bin/sh\necho \"got $3\"\ncat > /dev/null\n", 0755);
    std::vector<std::string> lines;
    EXPECT_TRUE(Mailer::send("subject", "a@b", "text\n",
                             [&](const std::string& line) { lines.push_back(line); }));
    EXPECT_EQ(lines, std::vector<std::string>{"got a@b"});
    testsupport::writeFile(program, "#!/bin/sh\nexit 3\n", 0755);
    EXPECT_FALSE(Mailer::send("subject", "a@b", "text\n"));
    // The limit and the program are shared by the whole test program, so later tests would inherit
    // the short limit.
    Mailer::setTimeLimit(Mailer::kTimeLimit);
    Mailer::setProgram("mail");
}

}  // namespace
