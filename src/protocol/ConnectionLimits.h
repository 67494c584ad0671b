// The bounds a protocol connection keeps to: how long a peer may stay silent
// (the idle minute, the stall inside a command's data), the slowdown after
// failed logins, and what clients may leave on disk besides their spool
// sessions. Process-wide; tests and the daemon's environment shorten the
// times so nobody waits minutes.
#pragma once

#include <atomic>
#include <chrono>

class ConnectionLimits {
public:
    // Failed logins on one connection: each one after the third waits
    // before its ERR line; the tenth ends the connection.
    static constexpr int kLoginFailuresBeforeDelay = 3;
    static constexpr int kLoginFailuresBeforeEnd = 10;
    static constexpr std::chrono::milliseconds kLoginFailureDelay{2000};
    // Seconds the gate may stay silent during a PAM login.
    static constexpr int kPamLineTimeout = 30;
    // How long a peer may send nothing inside the data of a command (an
    // upload, a track, bytes skipped) before its connection ends; the rest
    // of a command line has the idle limit (this one when maxIdleMinutes is
    // 0 or a job runs). DRAVNEL_TRANSFER_STALL_MS (1 to 60000) in the
    // daemon's environment shortens it; takes effect for new connections.
    static constexpr std::chrono::milliseconds kTransferStallTime{60000};

    // How long one minute of maxIdleMinutes lasts; tests shorten it. A
    // daemon started with DRAVNEL_IDLE_MINUTE_MS (1 to 60000) in its
    // environment begins with that.
    static void setIdleMinuteLength(std::chrono::milliseconds length);
    static long idleMinuteMilliseconds();
    static void setTransferStallTime(std::chrono::milliseconds limit);
    static long transferStallMilliseconds();
    // A test seam's length of time: the variable `name` of the daemon's
    // environment holding 1 to `maximum` milliseconds, else `fallback`.
    static long millisecondsFromEnvironment(const char* name, long fallback, long maximum);
    // Replaces the wait after a failed login, so tests need not wait. A
    // daemon started with DRAVNEL_LOGIN_DELAY_MS (1 to 2000) begins with that.
    static void setLoginFailureDelay(std::chrono::milliseconds delay);
    // The wait of a password check that failed for the `failures`th time
    // (counted by the caller: per connection for login, per peer for the
    // configuration editor): none for the first three, then the delay.
    static void waitAfterFailedLogin(int failures);

    // What clients may leave on disk besides their spool sessions. Project
    // files: each at most projectFileBytes, all of one user together at most
    // userProjectBytes, at most projectsPerUser of them. Unknown command
    // lines: at most savedLinesPerConnection kept per connection, and
    // savedLinesInAll files in logDir/lineStr, the oldest removed first.
    struct DiskLimits {
        long long projectFileBytes = 4LL << 20;
        long long userProjectBytes = 32LL << 20;
        int projectsPerUser = 1000;
        int savedLinesPerConnection = 100;
        int savedLinesInAll = 1000;
    };
    static DiskLimits diskLimits();
    // Replaces the limits process-wide, so tests need not fill megabytes.
    static void setDiskLimits(const DiskLimits& limits);
};
