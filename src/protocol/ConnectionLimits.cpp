/*
 * Holds the process-wide waiting times and disk limits that connections ask for. The times start
 * from the environment or a built-in default and live in atomics, so connection threads read them
 * without a lock while a setter may replace them. The disk limits belong together, so they are
 * copied in and out whole under a mutex.
 */
#include "protocol/ConnectionLimits.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

// A length of time from the daemon's environment, for tests: `name` holding
// 1 to `maximum` milliseconds; anything else gives `fallback`.
long environmentMilliseconds(const char* name, long fallback, long maximum) {
    const char* text = getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    // strtol reports overflow only through errno, so it is cleared first. The whole text must be a
    // number: "500" passes, while "500ms" stops at "m" and gives the fallback.
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > maximum)
        return fallback;
    return value;
}

std::atomic<long> idleMinuteMs{environmentMilliseconds("DRAVNEL_IDLE_MINUTE_MS", 60000, 60000)};
// The default is also the maximum, so the environment can shorten this time but not lengthen it.
std::atomic<long> transferStallMs{environmentMilliseconds(
    "DRAVNEL_TRANSFER_STALL_MS", ConnectionLimits::kTransferStallTime.count(),
    ConnectionLimits::kTransferStallTime.count())};
std::atomic<long> loginFailureDelayMs{
    environmentMilliseconds("DRAVNEL_LOGIN_DELAY_MS", ConnectionLimits::kLoginFailureDelay.count(),
                            ConnectionLimits::kLoginFailureDelay.count())};

std::mutex limitsLock;  // guards `limits`; a leaf lock
ConnectionLimits::DiskLimits limits;

}  // namespace

long ConnectionLimits::millisecondsFromEnvironment(const char* name, long fallback, long maximum) {
    return environmentMilliseconds(name, fallback, maximum);
}

void ConnectionLimits::setIdleMinuteLength(std::chrono::milliseconds length) {
    idleMinuteMs = static_cast<long>(length.count());
}

long ConnectionLimits::idleMinuteMilliseconds() {
    return idleMinuteMs.load();
}

void ConnectionLimits::setTransferStallTime(std::chrono::milliseconds limit) {
    transferStallMs = static_cast<long>(limit.count());
}

long ConnectionLimits::transferStallMilliseconds() {
    return transferStallMs.load();
}

void ConnectionLimits::setLoginFailureDelay(std::chrono::milliseconds delay) {
    loginFailureDelayMs = static_cast<long>(delay.count());
}

// Blocks the calling thread. Three failures pass at once; the fourth waits, 2000 ms by default.
void ConnectionLimits::waitAfterFailedLogin(int failures) {
    if (failures > kLoginFailuresBeforeDelay)
        std::this_thread::sleep_for(std::chrono::milliseconds(loginFailureDelayMs.load()));
}

ConnectionLimits::DiskLimits ConnectionLimits::diskLimits() {
    std::lock_guard<std::mutex> guard(limitsLock);
    return limits;
}

void ConnectionLimits::setDiskLimits(const DiskLimits& replacement) {
    std::lock_guard<std::mutex> guard(limitsLock);
    limits = replacement;
}
