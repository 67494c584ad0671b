/*
 * Follows Thread objects from construction to their self-deletion: the number each one gets, what
 * currentThread() returns inside and outside run(), and what happens after a fork or a thrown
 * exception. Since a started object deletes itself, tests collect results through a future or a
 * counter that lives outside it and do not touch the object afterwards. Numbers and the live count
 * are shared by the whole process, so most expectations are relative to a value read at the start
 * of the test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "support/LogCapture.h"

namespace {

struct Seen {
    int number;
    bool isCurrent;
};

// Reports what it sees from inside its own thread and counts its deletion.
class Probe : public Thread {
public:
    // The counter is held by reference and must outlive the object, whose destructor runs on
    // another thread.
    Probe(std::atomic<int>& deleted) : deleted(deleted) {}
    ~Probe() override { deleted.fetch_add(1); }
    void run() override { seen.set_value({getNumber(), currentThread() == this}); }
    // Call this once and before start(): a promise hands out its future a single time, and a
    // started Probe may already be deleted. The future itself stays usable after that.
    std::future<Seen> future() { return seen.get_future(); }

private:
    std::promise<Seen> seen;
    std::atomic<int>& deleted;
};

// Waits (briefly) until the self-deleting threads are gone.
bool liveCountReturnsTo(int expected) {
    // A steady clock keeps the limit at five seconds even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Thread::liveCount() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Looking uses up a number: if `fresh` gets 101, the result is 102, the number of the next Thread
// to be constructed.
int nextNumber() {
    Thread fresh;
    return fresh.getNumber() + 1;
}

}  // namespace

TEST(Thread, EntryThreadIsTheMainThreadNumberedByPid) {
    Thread* main = Thread::currentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->getNumber(), static_cast<int>(getpid()));
    EXPECT_EQ(Thread::currentThread(), main);
    // A thread not started through Thread has no Thread object.
    Thread* seenElsewhere = main;
    // `seenElsewhere` starts out non-null, so a null afterwards proves that the lambda stored it.
    std::thread([&] { seenElsewhere = Thread::currentThread(); }).join();
    EXPECT_EQ(seenElsewhere, nullptr);
}

TEST(Thread, StartedThreadsAreNumberedInOrderAndDeleteThemselves) {
    const int liveBefore = Thread::liveCount();
    const int first = nextNumber();
    std::atomic<int> deleted{0};
    auto* a = new Probe(deleted);
    auto* b = new Probe(deleted);
    // Objects count as live from construction on, before they are started.
    EXPECT_EQ(Thread::liveCount(), liveBefore + 2);
    std::future<Seen> seenA = a->future();
    std::future<Seen> seenB = b->future();
    ASSERT_EQ(a->start(), 0);
    ASSERT_EQ(b->start(), 0);
    ASSERT_EQ(seenA.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(seenB.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const Seen fromA = seenA.get();
    const Seen fromB = seenB.get();
    EXPECT_EQ(fromA.number, first);
    EXPECT_EQ(fromB.number, first + 1);
    EXPECT_TRUE(fromA.isCurrent);
    EXPECT_TRUE(fromB.isCurrent);
    // Deletion follows run(), so a ready future does not yet mean that the object is gone. Wait
    // for that before reading the counter.
    EXPECT_TRUE(liveCountReturnsTo(liveBefore));
    EXPECT_EQ(deleted.load(), 2);
    // The two probes took first and first + 1, and the object inside nextNumber() takes first + 2,
    // which makes the result first + 3.
    EXPECT_EQ(nextNumber(), first + 3);
}

TEST(Thread, AfterForkRenumbersTheMainThreadInTheChild) {
    // afterFork acts only when the main object is the sole one, so threads left from earlier tests
    // must be gone before the fork copies the count.
    ASSERT_TRUE(liveCountReturnsTo(1));
    const int parentPid = static_cast<int>(getpid());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through exit codes and leaves with _exit. Returning from the test would
    // let it run the rest of the test program a second time, and a normal exit would flush output
    // buffers copied from the parent.
    if (child == 0) {
        const int pid = static_cast<int>(getpid());
        // Only the main object may exist; with another one alive nothing changes.
        {
            Thread extra;
            Thread::afterFork(pid);
            // While `extra` is alive, the main object must keep the number inherited from the
            // parent.
            if (Thread::currentThread()->getNumber() != parentPid)
                _exit(10);
        }
        Thread::afterFork(pid);
        Thread* main = Thread::currentThread();
        if (!main || main->getNumber() != pid)
            _exit(11);
        if (Thread::liveCount() != 1)
            _exit(12);
        Thread::afterFork(pid);  // already renumbered: left alone
        if (Thread::currentThread() != main)
            _exit(13);
        std::atomic<int> deleted{0};
        auto* probe = new Probe(deleted);
        std::future<Seen> seen = probe->future();
        if (probe->start() != 0)
            _exit(14);
        if (seen.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            _exit(15);
        // Numbering restarts from the child's pid: with pid 500, the first Thread made afterwards
        // gets 501, although `extra` had drawn a number before.
        if (seen.get().number != pid + 1)
            _exit(16);
        if (!liveCountReturnsTo(1))
            _exit(17);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 extra object ignored, 11 renumbered, 12 live count, 13 idempotent, "
           "14-16 next thread numbered pid + 1, 17 thread deleted";
    // The child changed its own copy of the memory, so the parent's main object keeps its number.
    EXPECT_EQ(Thread::currentThread()->getNumber(), parentPid);
}

// A reused system thread runs a Thread object as its own and has none after.
TEST(Thread, RunOnCallingThreadLendsTheThreadItsIdentity) {
    std::atomic<int> deleted{0};
    auto* probe = new Probe(deleted);
    // Read now, because runOnCallingThread deletes the object before it returns.
    const int number = probe->getNumber();
    std::future<Seen> seen = probe->future();
    Thread* afterwards = probe;
    std::thread([&] {
        Thread::runOnCallingThread(probe);
        afterwards = Thread::currentThread();
    }).join();
    const Seen inside = seen.get();
    EXPECT_EQ(inside.number, number);
    EXPECT_TRUE(inside.isCurrent);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(afterwards, nullptr);
}

namespace {

// Throws what `raise` throws from inside its thread and counts its deletion.
class Thrower : public Thread {
public:
    Thrower(std::atomic<int>& deleted, std::function<void()> raise)
        : deleted(deleted), raise(std::move(raise)) {}
    ~Thrower() override { deleted.fetch_add(1); }
    // Whatever is thrown leaves run() uncaught, so the code calling run() has to log it and still
    // delete the object.
    void run() override { raise(); }

private:
    std::atomic<int>& deleted;
    std::function<void()> raise;
};

}  // namespace

// What a thread throws is logged and ends that thread only, whichever kind
// of failure it is.
TEST(Thread, AFailingRunEndsOnlyItsOwnThread) {
    // One case for each way of failing: a standard exception thrown by value, an Exception thrown
    // as a heap pointer, and a type that is neither.
    const struct {
        const char* what;
        std::function<void()> raise;
        const char* logged;
    } cases[] = {
        {"library", [] { throw std::runtime_error("disk on fire"); }, "exception: disk on fire"},
        {"daemon", [] { throw new Exception("no writer"); }, "exception: no writer"},
        {"other", [] { throw 42; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Log and counter are new in each round, so the expected counts do not depend on the
        // earlier cases.
        LogCapture log;
        std::atomic<int> deleted{0};
        auto* reused = new Thrower(deleted, c.raise);
        // Built before the run because the object is gone afterwards. With number 120 the first
        // case expects "Thread 120: exception: disk on fire".
        const std::string expected =
            "Thread " + std::to_string(reused->getNumber()) + ": " + c.logged;
        Thread* afterwards = reused;
        std::thread([&] {
            Thread::runOnCallingThread(reused);
            afterwards = Thread::currentThread();
        }).join();
        EXPECT_EQ(deleted.load(), 1);
        EXPECT_EQ(afterwards, nullptr);
        EXPECT_EQ(log.count(expected), 1) << log.text();

        // A started thread likewise: the process lives on.
        auto* started = new Thrower(deleted, c.raise);
        ASSERT_EQ(started->start(), 0);
        // A Thrower offers no future, so the test polls the counter: one deletion from the reused
        // thread plus one from the started thread makes two.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (deleted.load() < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(deleted.load(), 2);
    }
}
