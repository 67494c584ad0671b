// The first-come queues and the writer queues: ranks, eligibility by medium
// and speed, taking a writer, the rank hints of a waiting job and a cancel.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "ProtocolTestSupport.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "protocol/Queue.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"
#include "support/ExceptionCapture.h"

using namespace protocoltest;

namespace {

// Integer keys stand for jobs here: tests enter them in a Queue or in WriterQueues built over
// three configured writers, then compare ranks, chosen writers and messages. A job normally goes
// through add, waits for first place at some writer, takes it and leaves with remove; runOnWriter
// covers that whole path in one call. Writer states and the poll interval are static, so the
// fixture resets them after each test. messageOf turns an exception into its text, and gives an
// empty string when nothing is thrown.
std::string messageOf(const std::function<void()>& work) {
    return testsupport::thrownMessage(work, "");
}

// A rank counts the entries ahead, duplicates included: in 5, 7, 5, 9 the key 9 has rank 3. A key
// entered twice reports its first place, so removing 5 once leaves 7, 5, 9 and rank 1 for the
// other 5.
TEST(QueueTest, RanksFollowArrivalAndRemovalTakesTheFirstOccurrence) {
    Queue queue;
    for (int key : {5, 7, 5, 9})
        queue.add(key);
    EXPECT_EQ(queue.rank(5), 0);
    EXPECT_EQ(queue.rank(7), 1);
    EXPECT_EQ(queue.rank(9), 3);
    EXPECT_EQ(queue.rank(1), Queue::kAbsent);
    queue.remove(5);
    EXPECT_EQ(queue.rank(7), 0);
    EXPECT_EQ(queue.rank(5), 1);
    // Removing a key that is not queued changes nothing.
    queue.remove(42);
    EXPECT_EQ(queue.size(), 3);
}

TEST(QueueTest, AFullQueueRefusesMore) {
    Queue queue;
    for (int key = 0; key < Queue::kCapacity; ++key)
        queue.add(key);
    // The refused key must not be left in the queue, hence the rank check after the message.
    EXPECT_EQ(messageOf([&] { queue.add(5000); }), "too many users at the same time");
    EXPECT_EQ(queue.rank(5000), Queue::kAbsent);
}

class WriterQueuesTest : public ::testing::Test {
protected:
    // Only writer 0 takes CD-RW and only writer 2 takes DVD+R, while all three take CD-R, the last
    // one just up to 8x. The expected counts and writer numbers in the tests follow from this
    // table.
    WriterQueuesTest() {
        WriterTable& writers = config->writers;
        writers.count = 3;
        writers[0].speedCDR = 16;
        writers[0].speedCDRW = 4;
        writers[1].speedCDR = 16;
        writers[2].speedDVDplusR = 8;
        writers[2].speedCDR = 8;
        config->waitForCD = 10;
        WriterQueues::setPollMilliseconds(10);
    }
    // A reservation left in the static table would still be there for the next test.
    ~WriterQueuesTest() override {
        WriterQueues::setPollMilliseconds(1000);
        for (int i = 0; i < WriterStatus::kEntries; ++i)
            WriterStatus::at(i).clear();
    }

    std::shared_ptr<WriterQueues> makeQueues() {
        auto queues = std::make_shared<WriterQueues>(Config::current());
        queues->prepareDevice = nullptr;
        return queues;
    }

    testsupport::ScopedConfig config;
};

// A writer is eligible when its speed for the medium reaches the requested one: CD-R at 16x fits
// writers 0 and 1, at 8x all three. The medium name is matched by case, so "cd-r" finds none.
TEST_F(WriterQueuesTest, EligibilityByMediumAndSpeed) {
    auto queues = makeQueues();
    const struct {
        const char* medium;
        int speed;
        int entered;
    } cases[] = {
        {"CD-R", 16, 2}, {"CD-R", 8, 3},     {"CD-R", 1, 3}, {"CD-RW", 4, 1},
        {"DVD+R", 8, 1}, {"DVD+R DL", 1, 0}, {"cd-r", 1, 0}, {"BD-R", 1, 0},
    };
    int key = 0;
    for (const auto& c : cases) {
        ++key;
        if (c.entered == 0) {
            EXPECT_EQ(messageOf([&] { queues->add(key, c.medium, c.speed); }),
                      "No " + std::to_string(c.speed) + "x " + c.medium + " writer available!");
        } else {
            EXPECT_EQ(queues->add(key, c.medium, c.speed), c.entered) << c.medium << c.speed;
        }
        EXPECT_EQ(queues->eligibleWriters(c.medium, c.speed), c.entered);
        // This also runs after a refused add, so remove has to accept a key that entered no queue.
        queues->remove(key);
        EXPECT_EQ(queues->rank(key), Queue::kAbsent);
    }
}

TEST_F(WriterQueuesTest, RankIsTheBestPlaceAndTakeLeavesTheOtherQueues) {
    auto queues = makeQueues();
    queues->add(100, "CD-R", 16);     // writers 0 and 1
    queues->add(200, "CD-R", 8);      // writers 0, 1 and 2
    EXPECT_EQ(queues->rank(200), 0);  // first at writer 2
    // Key 200 stands behind 100 at writers 0 and 1 but first at writer 2. Taking that writer keeps
    // its place there, so the rank stays 0, and gives up the other two.
    EXPECT_EQ(queues->take(200), 2);
    EXPECT_EQ(queues->rank(200), 0);
    EXPECT_EQ(queues->take(100), 0);
    // 100 left writer 1's queue, so a newcomer there is first.
    queues->add(300, "CD-R", 16);
    EXPECT_EQ(queues->take(300), 1);
    // A key that is in no queue gets -1, not a writer.
    EXPECT_EQ(queues->take(400), -1);
}

TEST_F(WriterQueuesTest, ThirdJobWaitsWithOneRankHintUntilAWriterIsFree) {
    auto queues = makeQueues();
    FakeConnection a, b, c;
    for (FakeConnection* job : {&a, &b, &c}) {
        job->server->options.medium = "CD-R";
        job->server->options.speed = 16;
    }
    auto aJob = a.job();
    auto bJob = b.job();
    EXPECT_EQ(queues->add(100, "CD-R", 16), 2);
    EXPECT_EQ(queues->reserveDevice(*aJob, 100), 0);
    EXPECT_EQ(queues->add(200, "CD-R", 16), 2);
    EXPECT_EQ(queues->reserveDevice(*bJob, 200), 1);
    EXPECT_EQ(WriterStatus::at(1).state.load(), WriterStatus::kReserved);
    EXPECT_EQ(WriterStatus::at(1).job.load(), bJob.get());
    EXPECT_GT(WriterStatus::at(1).reservationDeadline.load(), time(nullptr) + 590);

    // C's lines come from its job thread.
    c.server->options.protocolLevel = 6;
    auto cJob = c.job();
    std::promise<int> taken;
    std::future<int> result = taken.get_future();
    // The callback fulfils the promise with the writer's number, so the future becomes ready only
    // once job 300 has a writer.
    std::thread job([&] {
        runOnThread(
            [&] { queues->runOnWriter(*cJob, 300, [&](int writer) { taken.set_value(writer); }); });
    });
    while (queues->rank(300) == Queue::kAbsent)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // At a 10 ms poll this spans several rounds, which must neither hand out a writer nor repeat
    // the hint.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // B finishes first.
    queues->remove(200);
    // B gives up both its place in the queue and its reservation in the status table.
    WriterStatus::at(1).clear();
    EXPECT_EQ(result.get(), 1);
    // The join comes before the checks below, because the job thread still writes its lines and
    // releases the writer after the callback.
    job.join();
    // Key 300 stood behind 100 at writer 0 and behind 200 at writer 1, so its best rank was 1.
    EXPECT_EQ(c.lines(), std::vector<std::string>{"HINT rank 1"});
    EXPECT_EQ(queues->rank(300), Queue::kAbsent);
    EXPECT_EQ(WriterStatus::at(1).state.load(), WriterStatus::kFree);
}

TEST_F(WriterQueuesTest, NoWriterForTheMediumOrSpeedShowsTheOptionsAsTheyAre) {
    auto queues = makeQueues();
    FakeConnection client;
    const struct {
        const char* medium;
        int speed;
        const char* message;
    } cases[] = {
        {"CD-RW", 10, "No 10x CD-RW writer available!"},
        {"DVD+R DL", 0, "No 0x DVD+R DL writer available!"},
        {"", 20, "No 20x  writer available!"},
    };
    for (const auto& c : cases) {
        client.server->options.medium = c.medium;
        client.server->options.speed = c.speed;
        auto job = client.job();
        // The message is built from the raw options, so an empty medium leaves two blanks before
        // "writer". Speed 0 does not make a medium eligible that no writer supports.
        EXPECT_EQ(messageOf([&] { queues->runOnWriter(*job, 1, [](int) {}); }), c.message);
    }
}

TEST_F(WriterQueuesTest, CancelWhileWaitingLeavesTheKeyInNoQueue) {
    auto queues = makeQueues();
    // At 1x these three keys enter all three queues, so 700 is fourth everywhere and cannot get a
    // writer before the cancel is noticed.
    queues->add(1, "CD-R", 1);
    queues->add(2, "CD-R", 1);
    queues->add(3, "CD-R", 1);
    std::string message;
    runOnThread([&] {
        // The connection belongs to this thread, which may read it.
        FakeConnection client;
        client.send("cancel\n");
        auto job = client.job();
        message = messageOf([&] { queues->runOnWriter(*job, 700, [](int) {}); });
        EXPECT_EQ(client.lines(), std::vector<std::string>{"HINT rank 3"});
        EXPECT_TRUE(client.server->linePending.load());
    });
    EXPECT_EQ(message, "waiting for writer cancelled");
    EXPECT_EQ(queues->rank(700), Queue::kAbsent);
    // The keys ahead keep their places: 3 still has 1 and 2 before it.
    EXPECT_EQ(queues->rank(3), 2);
}

}  // namespace
