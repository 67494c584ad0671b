/*
 * Turns drive seconds into scaled sleeps that a stop signal can cut short, and reads the wall
 * clock.
 */
#include "SimClock.h"

#include <time.h>

#include <cerrno>

#include "StopSignal.h"

namespace drivesim {

bool SimClock::wait(double seconds) const {
    if (StopSignal::requested())
        return false;
    double real = seconds * scale;
    if (real <= 0)
        return true;
    timespec left;
    left.tv_sec = static_cast<time_t>(real);
    left.tv_nsec = static_cast<long>((real - static_cast<double>(left.tv_sec)) * 1e9);
    // nanosleep stores the unslept rest back in left, so after an unrelated signal the loop sleeps
    // only what remains.
    while (nanosleep(&left, &left) != 0) {
        if (errno != EINTR)
            break;
        if (StopSignal::requested())
            return false;
    }
    return !StopSignal::requested();
}

int64_t SimClock::nowMs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace drivesim
