/*
 * Exercises PollWait on real pipes: idle, readable, writable and hung-up ends, waits with and
 * without a limit, and a wait broken into by a signal. Pipe owns both ends through UniqueFd, so a
 * test can close one end early to provoke a hang-up. Durations are measured on PollWait's own
 * clock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>

#include "foundation/PollWait.h"
#include "foundation/UniqueFd.h"

namespace {

struct Pipe {
    UniqueFd read, write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

void ignoreSignal(int) {}

TEST(PollWait, ReportsReadinessHangUpAndTimeOut) {
    Pipe empty;
    EXPECT_EQ(PollWait::Result::TimedOut, PollWait::wait(empty.read.get(), POLLIN, 0));
    EXPECT_EQ(PollWait::Result::TimedOut, PollWait::wait(empty.read.get(), POLLIN, 20));
    EXPECT_EQ(PollWait::Result::TimedOut,
              PollWait::until(empty.read.get(), POLLIN, PollWait::Clock::now()));
    EXPECT_EQ(PollWait::Result::Ready, PollWait::wait(empty.write.get(), POLLOUT, 0));

    Pipe filled;
    ASSERT_TRUE(filled.write.writeAll("x"));
    // A deadline already past still sees what is there.
    EXPECT_EQ(PollWait::Result::Ready,
              PollWait::until(filled.read.get(), POLLIN,
                              PollWait::Clock::now() - std::chrono::seconds(1)));

    // With the only write end closed, poll reports a hang-up even though just POLLIN was asked
    // for, and that counts as Ready. -1 sets no limit, so a missed hang-up would block here.
    Pipe closed;
    closed.write.reset();
    EXPECT_EQ(PollWait::Result::Ready, PollWait::wait(closed.read.get(), POLLIN, -1));
}

TEST(PollWait, WaitsWithoutLimitUntilDataArrives) {
    Pipe later;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(later.write.writeAll("x"));
    });
    EXPECT_EQ(PollWait::Result::Ready, PollWait::wait(later.read.get(), POLLIN, -1));
    writer.join();
}

TEST(PollWait, InterruptedWaitGoesOnForTheTimeLeft) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: poll returns EINTR
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
    itimerval timer{};
    // Fires once, since it_interval stays zero, 10 ms into the 150 ms wait. A wait that ended on
    // EINTR would miss the lower bound below.
    timer.it_value.tv_usec = 10000;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
    Pipe empty;
    const auto start = PollWait::Clock::now();
    EXPECT_EQ(PollWait::Result::TimedOut, PollWait::wait(empty.read.get(), POLLIN, 150));
    EXPECT_GE(PollWait::Clock::now() - start, std::chrono::milliseconds(150));
    sigaction(SIGALRM, &previous, nullptr);
}

TEST(PollWait, MillisecondsUntilRoundsUpAndStopsAtZero) {
    const auto now = PollWait::Clock::now();
    EXPECT_EQ(0, PollWait::millisecondsUntil(now - std::chrono::seconds(5)));
    // A little time passes after `now` was taken, so less than 500 ms remain; rounding up can
    // bring that back to 500 but not above.
    const long long left = PollWait::millisecondsUntil(now + std::chrono::milliseconds(500));
    EXPECT_GT(left, 400);
    EXPECT_LE(left, 500);
}

}  // namespace
