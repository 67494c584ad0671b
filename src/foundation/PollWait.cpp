/*
 * Waits for one descriptor with poll(2). wait turns a limit into a fixed point on the steady clock
 * and passes it to until, which works out the time left before each poll, so interruptions do not
 * lengthen the wait.
 */
#include "foundation/PollWait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>

long long PollWait::millisecondsUntil(Clock::time_point deadline) {
    // Rounding up keeps the last part of a millisecond a real wait: 0.4 ms left gives 1, where 0
    // would make until spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<long long>(0, left.count());
}

PollWait::Result PollWait::wait(int fd, short events, long long milliseconds) {
    if (milliseconds < 0) {
        for (;;) {
            pollfd entry{fd, events, 0};
            const int ready = ::poll(&entry, 1, -1);
            if (ready > 0)
                return Result::Ready;
            if (ready < 0 && errno != EINTR)
                return Result::Failed;
        }
    }
    return until(fd, events, Clock::now() + std::chrono::milliseconds(milliseconds));
}

PollWait::Result PollWait::until(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const long long left = millisecondsUntil(deadline);
        pollfd entry{fd, events, 0};
        // A wait longer than INT_MAX milliseconds is cut to what poll accepts; the check below
        // then finds the deadline still ahead and goes round again.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0)
            return Result::Ready;
        if (ready < 0 && errno != EINTR)
            return Result::Failed;
        if (ready == 0 && (left == 0 || Clock::now() >= deadline))
            return Result::TimedOut;
    }
}
