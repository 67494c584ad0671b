#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Thread.h"
#include "foundation/ThreadPool.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one job saw from inside: its number, whether it was the current
// Thread, and the system thread it ran on.
struct Seen {
    int number = 0;
    bool isCurrent = false;
    pthread_t system{};
    bool done = false;
};

// Shared by the jobs of one test: their reports, a gate that holds them in
// run() until opened, and the count of deleted jobs.
struct Board {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Seen> seen;
    bool gateOpen = true;
    int running = 0;
    std::atomic<int> deleted{0};

    // Waits until `ready` holds (under the lock), for at most five seconds.
    template <typename Predicate>
    bool waitFor(Predicate ready) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_until(guard, Clock::now() + std::chrono::seconds(5), ready);
    }
    // Waits until `count` jobs have been deleted.
    bool deletedReaches(int count) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (deleted.load() < count) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return deleted.load() == count;
    }
    void setGate(bool open) {
        std::lock_guard<std::mutex> guard(lock);
        gateOpen = open;
        changed.notify_all();
    }
};

class Job : public Thread {
public:
    Job(Board& board, int slot) : board(board), slot(slot) {}
    ~Job() override { board.deleted.fetch_add(1); }
    void run() override {
        std::unique_lock<std::mutex> guard(board.lock);
        board.seen[slot] = {getNumber(), currentThread() == this, pthread_self(), false};
        ++board.running;
        board.changed.notify_all();
        board.changed.wait(guard, [&] { return board.gateOpen; });
        --board.running;
        board.seen[slot].done = true;
        board.changed.notify_all();
    }

private:
    Board& board;
    int slot;
};

bool idleReaches(const ThreadPool& pool, int expected) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (pool.idleThreads() != expected) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// Jobs one after the other reuse one system thread, yet each is a Thread of
// its own while it runs (number, currentThread) and is deleted after.
TEST(ThreadPool, SuccessiveJobsShareASystemThreadButKeepTheirIdentity) {
    Board board;
    board.seen.resize(3);
    ThreadPool pool(4);
    std::vector<int> numbers;
    for (int i = 0; i < 3; ++i) {
        auto* job = new Job(board, i);
        numbers.push_back(job->getNumber());
        ASSERT_EQ(pool.start(job), 0);
        ASSERT_TRUE(board.waitFor([&] { return board.seen[i].done; })) << i;
        // The thread is back waiting before the next job comes.
        ASSERT_TRUE(idleReaches(pool, 1)) << i;
    }
    EXPECT_EQ(board.deleted.load(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(board.seen[i].number, numbers[i]) << i;
        EXPECT_TRUE(board.seen[i].isCurrent) << i;
        EXPECT_TRUE(pthread_equal(board.seen[i].system, board.seen[0].system)) << i;
    }
    EXPECT_NE(numbers[0], numbers[1]);
}

// Jobs that run at the same time get threads of their own; afterwards only
// `maxIdle` of those threads stay, and they take the next jobs.
TEST(ThreadPool, ConcurrentJobsGetOwnThreadsAndAtMostMaxIdleStay) {
    Board board;
    constexpr int kJobs = 5;
    board.seen.resize(kJobs + 2);
    board.setGate(false);
    ThreadPool pool(2);
    for (int i = 0; i < kJobs; ++i)
        ASSERT_EQ(pool.start(new Job(board, i)), 0);
    ASSERT_TRUE(board.waitFor([&] { return board.running == kJobs; }));
    EXPECT_EQ(pool.idleThreads(), 0);
    for (int i = 0; i < kJobs; ++i)
        for (int j = i + 1; j < kJobs; ++j)
            EXPECT_FALSE(pthread_equal(board.seen[i].system, board.seen[j].system)) << i << j;
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.running == 0; }));
    ASSERT_TRUE(idleReaches(pool, 2));
    EXPECT_TRUE(board.deletedReaches(kJobs));

    // Two more jobs at once land on the two waiting threads.
    board.setGate(false);
    ASSERT_EQ(pool.start(new Job(board, kJobs)), 0);
    ASSERT_EQ(pool.start(new Job(board, kJobs + 1)), 0);
    ASSERT_TRUE(board.waitFor([&] { return board.running == 2; }));
    // No idle count is checked here: a thread of the first round that comes
    // back late finds a free place now and may wait beside the two at work.
    for (int i = kJobs; i < kJobs + 2; ++i) {
        bool reused = false;
        for (int j = 0; j < kJobs; ++j)
            reused = reused || pthread_equal(board.seen[i].system, board.seen[j].system);
        EXPECT_TRUE(reused) << i;
    }
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.running == 0; }));
    EXPECT_TRUE(idleReaches(pool, 2));
}

// A pool that goes while one of its jobs still runs lets that job finish
// (and be deleted); its waiting threads end.
TEST(ThreadPool, JobOutlivesItsPool) {
    Board board;
    board.seen.resize(2);
    {
        ThreadPool pool(2);
        ASSERT_EQ(pool.start(new Job(board, 0)), 0);
        ASSERT_TRUE(board.waitFor([&] { return board.seen[0].done; }));
        ASSERT_TRUE(idleReaches(pool, 1));
        board.setGate(false);
        ASSERT_EQ(pool.start(new Job(board, 1)), 0);
        ASSERT_TRUE(board.waitFor([&] { return board.running == 1; }));
    }
    board.setGate(true);
    ASSERT_TRUE(board.waitFor([&] { return board.seen[1].done; }));
    EXPECT_TRUE(board.deletedReaches(2));
}
