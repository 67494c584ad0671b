// Client input while a job runs: cancelling, and the accept commands during
// a wait for a disc, handed across to the thread that drives the writer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ProtocolTestSupport.h"
#include "protocol/Edition.h"
#include "protocol/Job.h"
#include "protocol/JobRecord.h"
#include "protocol/WriterStatus.h"
#include "support/ExceptionCapture.h"

using namespace protocoltest;
using testsupport::thrownMessage;
using Lines = std::vector<std::string>;

namespace {

class JobInput : public ::testing::Test {
protected:
    void SetUp() override {
        // The connection thread holds writer 0.
        WriterStatus::at(0).owner = Thread::currentThread();
        WriterStatus::at(0).medium.setMediumType("CD-RW");
        WriterStatus::at(1).medium.setMediumType("DVD+RW");
    }
    void TearDown() override {
        for (int i = 0; i < WriterStatus::kEntries; ++i)
            WriterStatus::at(i).clear();
    }
    // Runs filterCancel on a worker thread that holds writer `entry`.
    bool filterOnWriter(int entry) {
        bool answer = true;
        runOnThread([&] {
            WriterStatus::at(entry).owner = Thread::currentThread();
            answer = server.filterCancel(job, true);
            WriterStatus::at(entry).owner = nullptr;
        });
        return answer;
    }

    FakeConnection client;
    Connection& server = *client.server;
    Job job{server, std::make_shared<Edition>(), {}, server.options, nullptr};
};

TEST_F(JobInput, LineForAnotherWriterIsHandedToItsThread) {
    const struct {
        int level;
        const char* line;
    } cases[] = {
        {6, "W2 setAcceptMedium"},  // counted from 1 above level 5
        {5, "W1 setAcceptMedium"},  // counted from 0 otherwise
        {4, "W1  SETACCEPTMEDIUM extra"},
    };
    for (const auto& c : cases) {
        server.options.protocolLevel = c.level;
        job.acceptSettings([](Options& settings) { settings.medium = ""; });
        client.send(std::string(c.line) + "\n");
        EXPECT_FALSE(server.filterCancel(job, true)) << c.line;
        EXPECT_FALSE(server.linePending) << c.line;
        EXPECT_FALSE(WriterStatus::at(0).hasForwardedCommand()) << c.line;
        EXPECT_TRUE(WriterStatus::at(1).hasForwardedCommand()) << c.line;

        // The thread driving writer 1 takes it on its next look, without reading.
        EXPECT_FALSE(filterOnWriter(1)) << c.line;
        EXPECT_FALSE(WriterStatus::at(1).hasForwardedCommand()) << c.line;
        EXPECT_EQ(job.settings().medium, "DVD+RW") << c.line;
        EXPECT_EQ(client.lines(), Lines{}) << c.line;
    }
}

TEST_F(JobInput, AcceptCommandsAndCancel) {
    const struct {
        const char* line;
        bool answer;  // true: the wait ends
        bool stillPending;
    } cases[] = {
        {"setAcceptMedium", false, false},
        {"W1 setAcceptMedium", false, false},  // level 6: writer 1 is this one
        {"setAcceptEmptyCD", false, false},
        {"setAcceptWithoutUserID", false, false},
        {"setAcceptKey", false, false},
        {"setAcceptKey2 0123456789012345678901234567890123456789", false, false},
        {"cancel", true, true},
        {"W25 cancel", true, true},  // no such writer: the word is dropped
        {"noop", true, true},
        {"W1", true, true},
    };
    server.options.protocolLevel = 6;
    for (const auto& c : cases) {
        job.acceptSettings([](Options& settings) {
            settings.medium = "";
            settings.rejectEmptyCD = 1;
            settings.rejectWithoutUserID = 1;
            settings.acceptKey = "";
        });
        client.send(std::string(c.line) + "\n");
        EXPECT_EQ(server.filterCancel(job, true), c.answer) << c.line;
        EXPECT_EQ(server.linePending, c.stillPending) << c.line;
        EXPECT_EQ(client.lines(), Lines{}) << c.line;
    }
    // The effects of the last accept commands of their kind.
    FakeConnection other;
    Connection& s = *other.server;
    s.options.rejectEmptyCD = s.options.rejectWithoutUserID = 1;
    Job otherJob{s, std::make_shared<Edition>(), {}, s.options, nullptr};
    auto filter = [&](const std::string& line) {
        other.send(line + "\n");
        return s.filterCancel(otherJob, true);
    };
    EXPECT_FALSE(filter("setAcceptMedium"));
    EXPECT_EQ(otherJob.settings().medium, "CD-RW");
    EXPECT_FALSE(filter("setAcceptEmptyCD"));
    EXPECT_EQ(otherJob.settings().rejectEmptyCD, 0);
    EXPECT_FALSE(filter("setAcceptWithoutUserID"));
    EXPECT_EQ(otherJob.settings().rejectWithoutUserID, 0);
    EXPECT_FALSE(filter("setAcceptKey"));
    EXPECT_EQ(otherJob.settings().acceptKey, "default");
    EXPECT_FALSE(filter("setAcceptKey2 0123456789012345678901234567890123456789"));
    EXPECT_EQ(otherJob.settings().acceptKey, "01234567890123456789012345678901");
    EXPECT_FALSE(filter("setBurnOffline"));
    EXPECT_TRUE(s.detached);
    EXPECT_EQ(otherJob.settings().burnOffline, 1);
}

TEST_F(JobInput, CancelLineRunsAfterTheWaitWithoutAReply) {
    client.send("cancel\n");
    EXPECT_TRUE(server.filterCancel(job, true));
    ASSERT_TRUE(server.linePending);
    server.processCommand();
    EXPECT_EQ(client.lines(), Lines{});
    EXPECT_EQ(server.openCommands.load(), 0);
}

TEST_F(JobInput, WhenNothingMayBeRead) {
    client.send("cancel\n");
    EXPECT_FALSE(server.filterCancel(job, false));
    // A worker thread never reads the connection.
    runOnThread([&] {
        WriterStatus::at(2).owner = Thread::currentThread();
        EXPECT_FALSE(server.filterCancel(job, true));
        WriterStatus::at(2).owner = nullptr;
    });
    EXPECT_TRUE(server.filterCancel(job, true));  // the line is still there
    client.hangUp();
    EXPECT_TRUE(server.filterCancel(job, true));  // end of input ends the wait
}

TEST_F(JobInput, ThreadWithoutWriterIsAnInternalError) {
    WriterStatus::at(0).owner = nullptr;
    EXPECT_EQ(thrownMessage([&] { server.filterCancel(job, true); }),
              "Internal error: Has no writer");
}

TEST_F(JobInput, CommandCancelledOnlyByACancelLine) {
    EXPECT_FALSE(server.isCommandCancelled());  // nothing sent yet
    for (const char* line : {"cancel", "CANCEL", "cancel now", "cancelled"}) {
        client.send(std::string(line) + "\r\n");
        EXPECT_TRUE(server.isCommandCancelled()) << line;
        EXPECT_FALSE(server.linePending) << line;
    }
    client.send("noop\n");
    EXPECT_FALSE(server.isCommandCancelled());
    EXPECT_TRUE(server.linePending);
    // Another thread never reads; the kept line runs after the job.
    bool onWorker = true;
    runOnThread([&] { onWorker = server.isCommandCancelled(); });
    EXPECT_FALSE(onWorker);
    server.processCommand();
    EXPECT_EQ(client.lines(), Lines{"OK "});
}

TEST(WriterTable, OwnEntryIsFoundByThread) {
    EXPECT_EQ(WriterStatus::findOwnEntry(), -1);
    WriterStatus::at(7).owner = Thread::currentThread();
    EXPECT_EQ(WriterStatus::findOwnEntry(), 7);
    int onOther = 0;
    runOnThread([&] { onOther = WriterStatus::findOwnEntry(); });
    EXPECT_EQ(onOther, -1);
    // A thread without a Thread object holds no writer, though free
    // entries have no owner either.
    std::thread plain([&] { onOther = WriterStatus::findOwnEntry(); });
    plain.join();
    EXPECT_EQ(onOther, -1);
    WriterStatus::at(7).clear();
    EXPECT_EQ(WriterStatus::findOwnEntry(), -1);
    EXPECT_EQ(WriterStatus::at(7).fifoPercent.load(), 100);
    EXPECT_EQ(WriterStatus::at(7).medium.getMediumType(), "CD-R");
    EXPECT_EQ(WriterStatus::at(7).medium.writeSpeed.load(), 1);
}

}  // namespace

namespace {

// An offline job's record is found by its user's name: a client that only
// named itself (no login) must not own a record under a name an account has.
TEST(OfflineJobRecord, OnlyALoggedInUserOwnsTheRecord) {
    JobRecords::clear();
    FakeConnection client;
    client.command("system Linux");
    client.command("user noID bob");
    auto job = client.job();
    job->detach();
    ASSERT_NE(job->record(), nullptr);
    EXPECT_EQ(job->record()->user(), "/Linux-bob");
    EXPECT_TRUE(JobRecords::of("Linux-bob").empty());
    JobRecords::clear();
}

}  // namespace
