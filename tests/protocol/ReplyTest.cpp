// The reply grammar as the client sees it: one final line per command,
// intermediate lines by name or code, which threads may send, and the
// writer prefixes of multi-writer jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "protocol/WriterStatus.h"
#include "support/ExceptionCapture.h"

using namespace protocoltest;
using testsupport::thrownMessage;
using Lines = std::vector<std::string>;

namespace {

// Each test gets its own connection, but WriterStatus::at reaches entries that outlive the
// fixture, so TearDown clears all of them. Without that, the owner and state set by WriterPrefixes
// would still be there for later tests.
class Replies : public ::testing::Test {
protected:
    void TearDown() override {
        for (int i = 0; i < WriterStatus::kEntries; ++i)
            WriterStatus::at(i).clear();
    }
    FakeConnection client;
    // Refers to an object that client owns, so it has to stay declared after client.
    Connection& server = *client.server;
};

TEST_F(Replies, SecondFinalLineIsSuppressedAndLogged) {
    LogCapture log(3);
    // No command is read here, so the number of final lines still owed is set by hand. The first
    // reply takes it from 1 to 0; the other two find 0, send nothing and leave the log entry.
    server.openCommands = 1;
    server.replyOK("first %d", 1);
    server.replyOK("second");
    server.replyError("third");
    EXPECT_EQ(client.lines(), Lines{"OK first 1"});
    EXPECT_EQ(server.openCommands.load(), 0);
    EXPECT_NE(log.text().find("error: openCommands = 0"), std::string::npos) << log.text();
}

TEST_F(Replies, ReadyMadeTextsAreSentVerbatim) {
    // Two final lines follow, so two must be owed. The texts hold conversions without arguments:
    // passed through a format call, %s and %n would use arguments nobody gave.
    server.openCommands = 2;
    server.replyErrorText("100% sure: %s %d %n");
    server.replyOKText("%%");
    server.sendLine("INFO", "50% %s");
    EXPECT_EQ(client.lines(), (Lines{"ERR 100% sure: %s %d %n", "OK %%", "INFO 50% %s"}));
}

TEST_F(Replies, OnlyTheFirstLineOfATextIsSent) {
    // The text after the LF would reach the client as a line of its own, here a false ERR.
    // sendLine and writeLine leave the count alone, so a single open command is enough.
    server.openCommands = 1;
    server.sendLine("HINT", "one\nERR injected");
    server.replyOKText("done\nOK again");
    server.writeLine("raw");
    EXPECT_EQ(client.lines(), (Lines{"HINT one", "OK done", "raw"}));
}

TEST_F(Replies, LongTextsAreCut) {
    server.openCommands = 1;
    server.sendLine("HINT", std::string(5000, 'h'));
    server.replyOK("%s", std::string(9000, 'o').c_str());
    Lines lines = client.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The cut applies to the text, not the prefix: "HINT " is 5 characters before 4095 of the
    // 5000, "OK " is 3 before 8191 of the 9000.
    EXPECT_EQ(lines[0].size(), 5u + 4095);
    EXPECT_EQ(lines[1].size(), 3u + 8191);
}

TEST_F(Replies, DetachedSessionSendsNothingAndKeepsTheCount) {
    server.openCommands = 1;
    // Replies are dropped before they touch the count, so it stays 1 even after a final line.
    server.detached = true;
    server.sendLine("HINT", "x");
    server.sendCode(101, "cdrecord success", 10);
    server.replyOKText("done");
    EXPECT_EQ(client.lines(), Lines{});
    EXPECT_EQ(server.openCommands.load(), 1);
}

TEST_F(Replies, ToolLinesNeedToBeAskedFor) {
    server.sendLine("CDRECORD", "Track 01: 1 of 10 MB");
    server.sendLine("MKISOFS", "10.00% done");
    server.sendLine("Dvlverify", "ok");
    EXPECT_EQ(client.lines(), Lines{"Dvlverify ok"});
    // Each switch opens its own tool only, so MKISOFS b is still dropped here.
    server.showCdrecord = true;
    server.sendLine("CDRECORD", "a");
    server.sendLine("MKISOFS", "b");
    server.showMkisofs = true;
    server.sendLine("MKISOFS", "c");
    EXPECT_EQ(client.lines(), (Lines{"CDRECORD a", "MKISOFS c"}));
}

TEST_F(Replies, OtherThreadsSendIntermediateLinesFromLevelSixOn) {
    for (int level : {4, 5, 6}) {
        server.options.protocolLevel = level;
        // runOnThread returns after the worker has finished, so the lines can be read without a
        // race.
        runOnThread([&] {
            server.sendLine("HINT", "from a worker");
            server.sendCode(101, "cdrecord success (copy 2)", 10);
        });
        Lines expected;
        if (level == 6)
            expected = {"HINT from a worker", "101 cdrecord success (copy 2)"};
        EXPECT_EQ(client.lines(), expected) << "level " << level;
    }
    // Final lines come from whichever thread ends the command.
    server.options.protocolLevel = 4;
    server.openCommands = 1;
    runOnThread([&] { server.replyOKText("burned"); });
    EXPECT_EQ(client.lines(), Lines{"OK burned"});
}

TEST_F(Replies, WriterPrefixes) {
    // Entry 1 shows as W2 at level 6, in front of every line, but as W1 at level 5, after the code
    // of the numbered line only. A free entry gives no mark, even with its owner set.
    struct Case {
        int level;
        int state;
        Lines expected;
    } cases[] = {
        {6, WriterStatus::kWriting, {"W2 HINT writing", "W2 101 W", "W2 OK done"}},
        {6, WriterStatus::kFree, {"HINT writing", "101 W", "OK done"}},
        {5, WriterStatus::kWriting, {"HINT writing", "101 W1 W", "OK done"}},
        {5, WriterStatus::kFree, {"HINT writing", "101 W", "OK done"}},
    };
    auto job = client.job();
    job->setParts(2);
    server.setRunningJob(job.get());
    for (const Case& c : cases) {
        server.options.protocolLevel = c.level;
        server.openCommands = 1;
        // The replies below are sent by the test's own thread, so that thread must own the entry.
        WriterStatus::at(1).owner = Thread::currentThread();
        WriterStatus::at(1).state = c.state;
        server.sendLine("HINT", "writing");
        server.sendCode(101, "W", 10);
        server.replyOKText("done");
        EXPECT_EQ(client.lines(), c.expected) << "level " << c.level << " state " << c.state;
    }
}

TEST_F(Replies, MultiWriterJobPartWithoutAWriterSendsWithoutPrefix) {
    // A part of a multi-copy job that still waits in a writer queue holds no
    // writer: its rank line goes out plain at every protocol level.
    auto job = client.job();
    // Two parts as in WriterPrefixes, but no writer entry is given an owner.
    job->setParts(2);
    server.setRunningJob(job.get());
    for (int level : {5, 6}) {
        server.options.protocolLevel = level;
        server.sendLine("HINT", "rank 1");
        server.sendCode(101, "x", 10);
        EXPECT_EQ(client.lines(), (Lines{"HINT rank 1", "101 x"})) << "level " << level;
    }
}

}  // namespace
