// Waiting for one descriptor with poll(2), which (unlike select) works for
// descriptors of any number. An interrupted wait goes on for the time left.
#pragma once

#include <chrono>

class PollWait {
public:
    enum class Result { Ready, TimedOut, Failed };
    using Clock = std::chrono::steady_clock;

    // Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has hung up
    // or failed, for at most `milliseconds` (negative: without limit). Failed
    // when poll itself fails; the read or write that follows reports why.
    static Result wait(int fd, short events, long long milliseconds);
    // The same, up to `deadline`; a deadline already past still looks once.
    static Result until(int fd, short events, Clock::time_point deadline);
    // The whole milliseconds from now to `deadline`, rounded up; 0 once past.
    static long long millisecondsUntil(Clock::time_point deadline);
};
