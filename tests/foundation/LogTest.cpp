// The process log: line format, folding, levels, rotation, debug topics,
// the support text and reopening.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

// Local time as seconds, for an injected clock. The log stamps a message with
// the clock time of the moment one day earlier, which reads the same.
time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    // The tm fields count years from 1900 and months from 0, so December 2026 is stored as 126 and
    // 11.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // A negative value lets mktime work out for itself whether daylight saving time applies.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Gives each test its own Log, writing to its own temporary directory and driven by a clock the
// test sets. The log is still closed after SetUp, so a test can choose level and support form
// before calling open. Moving time means assigning to now.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = std::make_unique<Log>();
        log->setLogDir(dir.path());
        log->setSupportForm(false);
        // The lambda reads the member at each call, so later assignments to now take effect
        // without setting the clock again.
        log->setClock([this] { return now; });
        now = localTime(2026, 12, 20, 13, 45, 7);
    }

    std::string file() { return readFile(dir / "log"); }

    // Builds the part between the time and the message. Thread number 1 at level 2 gives " T00001
    // L2 ". It must be called on the thread that logs, because it uses the number of the current
    // one.
    std::string prefix(int level) {
        char text[40];
        snprintf(text, sizeof text, " T%05d L%d ", Thread::currentThread()->getNumber(), level);
        return text;
    }

    TempDir dir;
    std::unique_ptr<Log> log;
    time_t now = 0;
};

// The line break inside the message becomes "<br>", so one message stays one line of the file.
TEST_F(LogTest, LineCarriesTimeThreadLevelAndBrForNewlines) {
    log->open(false);
    log->log(1, "first line\nsecond line");
    EXPECT_EQ(file(), "134507" + prefix(1) + "first line<br>second line\n");
}

TEST_F(LogTest, RepeatsAreFoldedIntoOneCountedLine) {
    log->setLogLevel(3);
    log->open(false);
    // The first of the five is written at once and the other four are only counted. The count
    // reaches the file when a different message arrives, which is why the first check sees a
    // single line.
    for (int i = 0; i < 5; ++i)
        log->log(2, "same");
    EXPECT_EQ(file(), "134507" + prefix(2) + "same\n");
    log->log(2, "other");
    EXPECT_EQ(file(),
              "134507" + prefix(2) + "same\nrepeated 4 times\n134507" + prefix(2) + "other\n");
}

TEST_F(LogTest, LevelsAboveTheSettingStayOutOfTheFileButReachTheSupportText) {
    log->setLogLevel(2);
    log->setSupportForm(true);
    log->open(false);
    log->log(5, "internal step");
    log->log(5, "internal step");
    log->log(2, "visible");
    // The repeated level-5 line is not announced in the file either.
    EXPECT_EQ(file(), "134507" + prefix(2) + "visible\n");
    // takeRecent hands over a heap String that the caller must free, hence the unique_ptr.
    std::unique_ptr<String> recent(log->takeRecent());
    EXPECT_NE(recent->str().find("internal step"), std::string::npos);

    // With the support form off, a message above the level has no place left to go.
    log->setSupportForm(false);
    log->log(5, "dropped");
    std::unique_ptr<String> after(log->takeRecent());
    EXPECT_EQ(after->str().find("dropped"), std::string::npos);
}

// A flooding client: the same written line between lines that only the
// support text keeps is still folded.
TEST_F(LogTest, LinesBelowTheLevelDoNotBreakAFold) {
    log->setLogLevel(2);
    log->setSupportForm(true);
    log->open(false);
    // Four rounds write the level-1 line once and fold it three times. The level-3 lines all
    // differ, yet they do not end the fold because they never reach the file at level 2.
    for (int i = 0; i < 4; ++i) {
        log->log(3, "command: <bad " + std::to_string(i) + ">");
        log->log(1, "exception: unknown command");
    }
    log->log(2, "other");
    EXPECT_EQ(file(), "134507" + prefix(1) +
                          "exception: unknown command\nrepeated 3 times\n134507" + prefix(2) +
                          "other\n");
    std::unique_ptr<String> recent(log->takeRecent());
    EXPECT_NE(recent->str().find("command: <bad 3>"), std::string::npos);
}

TEST_F(LogTest, FirstMessageAfterMidnightRotatesUnderTheEndedDaysName) {
    // Level 2 is needed here, since a log at level 1 does not rotate.
    log->setLogLevel(2);
    // This file occupies the name the rotation wants, so the rotated log gets an "a" appended and
    // the older file stays untouched.
    writeFile(dir / "log-20261220.txt", "an older file of that day\n");
    log->open(false);
    now = localTime(2026, 12, 20, 23, 59, 30);
    log->log(1, "before midnight");
    // Moving the clock does nothing by itself. The next message finds that the day has changed,
    // closes the old file under the date of the 20th and becomes the first line of the new one.
    now = localTime(2026, 12, 21, 0, 0, 5);
    log->log(1, "after midnight");

    std::string dated = dir / "log-20261220.txt";
    EXPECT_EQ(readFile(dated), "an older file of that day\n");
    std::string rotated = readFile(dated + "a");
    EXPECT_EQ(rotated, "235930" + prefix(1) + "before midnight\nEnd of " + dated + "\n");
    EXPECT_EQ(file(), "000005" + prefix(1) + "after midnight\n");
}

TEST_F(LogTest, LevelOneNeverRotates) {
    log->setLogLevel(1);
    log->open(false);
    // The same two moments as in the rotation test, so the level is what makes the difference.
    now = localTime(2026, 12, 20, 23, 59, 30);
    log->log(1, "before midnight");
    now = localTime(2026, 12, 21, 0, 0, 5);
    log->log(1, "after midnight");
    EXPECT_FALSE(fileExists(dir / "log-20261220.txt"));
    EXPECT_NE(file().find("after midnight"), std::string::npos);
}

// A debug message is written if its topic is in the blank-separated list, or at level 9 even with
// an empty list. It carries the level in force: at level 3 the line has "L3" followed by "Process
// start 42".
TEST_F(LogTest, DebugTopicsAreWrittenAtTheCurrentLevel) {
    struct Case {
        int logLevel;
        const char* topics;
        bool written;
    } cases[] = {
        {3, "threads Process", true},
        {3, "threads", false},
        {9, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topics);
        // A fresh directory and Log for each case keep the text of one case from satisfying the
        // check of the next.
        TempDir caseDir;
        Log caseLog;
        caseLog.setLogDir(caseDir.path());
        caseLog.setSupportForm(false);
        caseLog.setLogLevel(c.logLevel);
        caseLog.setDebugTopics(c.topics);
        caseLog.open(false);
        caseLog.debug("Process", "start %d", 42);
        std::string text = readFile(caseDir / "log");
        if (c.written)
            EXPECT_NE(text.find(prefix(c.logLevel) + "Process start 42\n"), std::string::npos)
                << text;
        else
            EXPECT_EQ(text, "");
    }
}

TEST_F(LogTest, MessageFromInsideAWriteIsDroppedWithoutDeadlock) {
    log->open(false);
    // The clock runs inside the write, under the log's lock: a message it
    // produces stands for a String complaint or a signal handler there.
    log->setClock([this] {
        // This call comes from the thread that already holds the lock, so waiting for the lock
        // would never end.
        log->log(1, "nested");
        return now;
    });
    log->log(1, "outer");
    EXPECT_EQ(file(), "134507" + prefix(1) + "outer\n");
}

TEST_F(LogTest, SupportTextKeepsTheHeadAndCutsTheMiddleAtTheThousandthLine) {
    log->setSupportForm(true);
    log->open(false);
    for (int i = 1; i <= 1000; ++i)
        log->logf(1, "line %d", i);
    std::unique_ptr<String> recent(log->takeRecent());
    std::string text = recent->str();
    EXPECT_NE(text.find("line 200\n<-- cut -->\n"), std::string::npos);
    EXPECT_EQ(text.find("line 201\n"), std::string::npos);
    EXPECT_EQ(text.find("line 600\n"), std::string::npos);
    EXPECT_NE(text.find("line 601\n"), std::string::npos);
    EXPECT_NE(text.find("line 1000\n"), std::string::npos);

    // Taking the text cuts it back to the head.
    std::unique_ptr<String> again(log->takeRecent());
    EXPECT_NE(again->str().find("line 200\n"), std::string::npos);
    EXPECT_EQ(again->str().find("line 601\n"), std::string::npos);
}

TEST_F(LogTest, FirstAcceptEndsTheHeadAndErrorsAreMarked) {
    log->setSupportForm(true);
    log->setLogLevel(5);
    log->open(false);
    log->log(1, "start-up");
    // This message closes the head early, after two lines. What follows belongs to the part that
    // is discarded once the text has been taken.
    log->log(5, "waiting for request...");
    log->logError("disc failed");
    log->log(2, "later");
    std::unique_ptr<String> first(log->takeRecent());
    EXPECT_NE(first->str().find("disc failed\n--> error\n"), std::string::npos) << first->str();
    // The second take returns what the first one left behind, which is the head alone.
    std::unique_ptr<String> head(log->takeRecent());
    EXPECT_NE(head->str().find("waiting for request..."), std::string::npos);
    EXPECT_EQ(head->str().find("later"), std::string::npos);
}

TEST_F(LogTest, ReopenWritesIntoANewFileAfterTheOldOneWasMovedAway) {
    log->open(false);
    log->log(1, "before");
    // Renaming does not disturb the open descriptor, so without the reopen "after" would follow
    // "before" into log.old.
    ASSERT_EQ(rename((dir / "log").c_str(), (dir / "log.old").c_str()), 0);
    log->reopen();
    log->log(1, "after");
    EXPECT_EQ(readFile(dir / "log.old"), "134507" + prefix(1) + "before\n");
    EXPECT_EQ(file(), "134507" + prefix(1) + "after\n");
}

// The new file cannot be opened (a directory stands at its path): the log
// says so once, writes on into the old file, and takes a new one at the
// next reopen that succeeds.
TEST_F(LogTest, FailedReopenKeepsTheOldFile) {
    log->open(false);
    log->log(1, "before");
    ASSERT_EQ(rename((dir / "log").c_str(), (dir / "log.old").c_str()), 0);
    // Opening a directory for writing fails, which blocks the path even when the tests run as
    // root.
    ASSERT_EQ(mkdir((dir / "log").c_str(), 0755), 0);
    log->reopen();
    log->log(1, "while blocked");
    log->reopen();
    log->log(1, "still blocked");
    const std::string old = readFile(dir / "log.old");
    EXPECT_NE(old.find("before"), std::string::npos) << old;
    EXPECT_NE(old.find("while blocked"), std::string::npos) << old;
    EXPECT_NE(old.find("still blocked"), std::string::npos) << old;
    // Two reopens fail here. The search starts again one character after the first report and must
    // not find a second.
    size_t first = old.find("cannot open " + (dir / "log"));
    EXPECT_NE(first, std::string::npos) << old;
    EXPECT_EQ(old.find("cannot open", first + 1), std::string::npos) << "reported once";

    ASSERT_EQ(rmdir((dir / "log").c_str()), 0);
    log->reopen();
    log->log(1, "free again");
    // The new file holds this one line. Nothing written while the path was blocked is carried
    // over.
    EXPECT_EQ(file(), "134507" + prefix(1) + "free again\n");
}

// The tools the daemon starts never inherit the log file, however it was
// opened: at start, at a reopen, or at the daily rotation.
TEST_F(LogTest, TheLogFileClosesOnExec) {
    // Every descriptor of this process that leads to `path`, and whether it
    // closes on exec.
    auto descriptorsOf = [](const std::string& path) {
        std::vector<bool> closing;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error) != path)
                continue;
            const int flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
            closing.push_back(flags >= 0 && (flags & FD_CLOEXEC));
        }
        return closing;
    };
    const std::string path = std::filesystem::canonical(dir.path()).string() + "/log";
    log->open(false);
    log->log(1, "opened");
    EXPECT_EQ(descriptorsOf(path), std::vector<bool>{true}) << "open";
    log->reopen();
    log->log(1, "reopened");
    EXPECT_EQ(descriptorsOf(path), std::vector<bool>{true}) << "reopen";
    now = localTime(2026, 12, 21, 0, 0, 5);
    log->log(1, "after midnight");
    EXPECT_EQ(descriptorsOf(path), std::vector<bool>{true}) << "rotation";
}

// A missing directory is not created and raises no error: open leaves the log closed, and later
// messages are discarded quietly.
TEST_F(LogTest, WithoutAFileEveryMessageIsDropped) {
    log->setLogDir(dir / "missing");
    log->open(false);
    EXPECT_FALSE(log->isOpen());
    log->log(1, "nowhere");
    EXPECT_FALSE(fileExists(dir / "missing"));
}

// Threads logging at once: every written line reaches the file whole and
// once, lines for the support text alone stay out of it, and both kinds
// reach the support text.
TEST_F(LogTest, LinesFromManyThreadsAreAllKept) {
    log->setSupportForm(true);
    log->open(false);
    constexpr int kThreads = 8, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) {
                log->logf(1, "written %d.%d", t, i);
                log->logf(3, "support %d.%d", t, i);
            }
        });
    for (int i = 0; i < 20; ++i)
        std::unique_ptr<String>(log->takeRecent());
    for (std::thread& thread : threads)
        thread.join();
    const std::string text = file();
    EXPECT_EQ(text.find("support"), std::string::npos);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) {
            const std::string line =
                "134507 T00000 L1 written " + std::to_string(t) + "." + std::to_string(i) + "\n";
            const size_t at = text.find(line);
            ASSERT_NE(at, std::string::npos) << line;
            EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
        }
    std::unique_ptr<String> recent(log->takeRecent());
    EXPECT_NE(recent->str().find("L3 support "), std::string::npos);
}

}  // namespace
