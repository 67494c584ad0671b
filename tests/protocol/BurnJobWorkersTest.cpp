// A multi-copy burn job leaves burnSession only once every further part has
// ended, whatever failed on the connection's own thread: the parts use the
// connection's object until they end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolTestSupport.h"
#include "protocol/Job.h"
#include "protocol/RecordingTools.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"

using namespace protocoltest;

namespace {

// Tools whose disc probe fails on the connection's thread with a library
// exception, while the other part writes slowly.
class SlowPartTools : public RecordingTools {
public:
    SlowPartTools(std::thread::id connectionThread, std::shared_ptr<std::atomic<bool>> written)
        : written(std::move(written)), connectionThread(connectionThread) {}

    int noDisc(bool) override {
        if (std::this_thread::get_id() == connectionThread)
            throw std::runtime_error("probe failed");
        return 0;
    }
    void run_cdrecord() override {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        *written = true;
    }
    void run_mkisofs() override {}
    void run_cdrecordBlank(const std::string&) override {}
    void createISOImage() override {}
    void readATIP() override {}
    void readTOC() override {}
    void readMsinfo() override {}
    void eject() override {}
    void loadTray() override {}
    long long run_readcd(long long, long long) override { return 0; }
    void run_readcd() override {}
    void run_cdrdaoCopy() override {}
    void run_cdrecordCopy() override {}
    void ejectReader() override {}
    void run_verify(const std::string&, bool) override {}

    const std::shared_ptr<std::atomic<bool>> written;

private:
    const std::thread::id connectionThread;
};

// Tools for a two-copy job: the disc in writer 2 is refused until the job
// accepts the key "k2"; every part reads the options and settings as it
// writes.
class AcceptingTools : public SlowPartTools {
public:
    AcceptingTools(Job& job, std::shared_ptr<std::atomic<int>> writes,
                   std::shared_ptr<std::atomic<bool>> keySeen)
        : SlowPartTools(std::thread::id(), std::make_shared<std::atomic<bool>>(false)),
          job(job),
          writes(std::move(writes)),
          keySeen(std::move(keySeen)) {}

    int noDisc(bool) override {
        if (WriterStatus::findOwnEntry() != 1)
            return 0;
        if (job.settings().acceptKey != "k2") {
            refused = true;
            return 1;
        }
        *keySeen = true;
        return 0;
    }
    void run_cdrecord() override {
        // The copy on writer 1 is written once the other part waits for its
        // disc, so that part keeps the second copy.
        for (int i = 0; i < 500 && WriterStatus::findOwnEntry() == 0 && !refused; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // What each part reads while another may take an accept command.
        const Options now = job.settings();
        if (job.options.copies == 2 && now.copies == 2)
            ++*writes;
    }

private:
    Job& job;
    std::shared_ptr<std::atomic<int>> writes;
    std::shared_ptr<std::atomic<bool>> keySeen;
    std::atomic<bool> refused{false};
};

class BurnJobWorkers : public ::testing::Test {
protected:
    void SetUp() override {
        config->writers.count = 2;
        for (int i = 0; i < 2; ++i)
            config->writers[i].speedCDR = 16;
        config->waitForCD = 1;
        WriterQueues::setPollMilliseconds(10);
        Job::setMediumPollMilliseconds(10);
        RuntimeObjects::rebuild(config.get());
        RuntimeObjects::writerQueues()->prepareDevice = nullptr;
    }
    void TearDown() override {
        RuntimeObjects::clear();
        WriterQueues::setPollMilliseconds(1000);
        Job::setMediumPollMilliseconds(5000);
        for (int i = 0; i < WriterStatus::kEntries; ++i)
            WriterStatus::at(i).clear();
    }

    testsupport::ScopedConfig config;
};

TEST_F(BurnJobWorkers, LibraryFailureOnTheConnectionThreadWaitsForTheOtherPart) {
    auto written = std::make_shared<std::atomic<bool>>(false);
    const std::thread::id connectionThread = std::this_thread::get_id();
    FakeConnection client(std::make_shared<ToolsEdition>(
        [&] { return std::make_unique<SlowPartTools>(connectionThread, written); }));
    for (const char* line : {"setProtocol 6", "newSession", "setCopies 2"})
        client.command(line);
    client.send("putFile a.txt 1 644 0\na");
    client.server->processCommand();
    client.send("burnSession\n");
    std::string raised;
    try {
        client.server->processCommand();
    } catch (const std::exception& e) {
        raised = e.what();
    }
    EXPECT_EQ(raised, "probe failed");
    // The other part had ended before burnSession gave up (before, it went
    // on using the connection object the test then destroys).
    EXPECT_TRUE(written->load());
}

TEST_F(BurnJobWorkers, AnAcceptCommandReachesThePartOnItsWriterWhileOthersReadTheOptions) {
    auto writes = std::make_shared<std::atomic<int>>(0);
    auto keySeen = std::make_shared<std::atomic<bool>>(false);
    FakeConnection client(std::make_shared<ToolsEdition>(ToolsEdition::Make(
        [&](Job& job) { return std::make_unique<AcceptingTools>(job, writes, keySeen); })));
    for (const char* line : {"setProtocol 6", "newSession", "setCopies 2"})
        client.command(line);
    client.send("putFile a.txt 1 644 0\na");
    client.server->processCommand();
    client.lines();
    // The key comes while both parts run: the part on writer 2 waits for it.
    client.send("burnSession\nW2 setAcceptKey2 k2\n");
    client.server->processCommand();
    EXPECT_TRUE(keySeen->load());
    EXPECT_EQ(writes->load(), 2);
    const std::vector<std::string> lines = client.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    // The accepted key was the job's: the connection's options never changed.
    EXPECT_EQ(client.server->options.acceptKey, "");
}

}  // namespace
