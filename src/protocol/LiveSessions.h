// The process-wide count of live protocol sessions (and of jobs that run
// without a connection), the numbers they wait under in the queues, and the
// reload that waits until none is live.
#pragma once

#include <functional>

class LiveSessions {
public:
    // Counts as a live session while it exists: held by every connection
    // and by every job that runs without one.
    class Presence {
    public:
        Presence();
        ~Presence();
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;
    };

    // Reloads at once when no session is live, else when the last one ends.
    static void reloadWhenIdle();
    // What a reload does (read the configuration again, rebuild the shared
    // objects); runs under the session-count lock.
    static void setReloadAction(std::function<void()> action);
    static int count();
    static bool reloadIsPending();
    // A number no session has had before (connections, and jobs without
    // one, wait in the queues under such numbers).
    static int takeNumber();
};
