#include "protocol/LiveSessions.h"

#include <mutex>

namespace {

// The session-count lock: guards the live count, the numbers and the pending
// reload, and is held across a reload, so a reload never runs while a
// session is created or destroyed. Taken after the configuration lock.
std::mutex sessionCountLock;
int liveCount = 0;
int nextNumber = 0;
bool reloadPending = false;
std::function<void()> reloadAction;

}  // namespace

LiveSessions::Presence::Presence() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    ++liveCount;
}

LiveSessions::Presence::~Presence() {
    bool reloadNow;
    {
        std::lock_guard<std::mutex> guard(sessionCountLock);
        --liveCount;
        reloadNow = reloadPending;
    }
    if (reloadNow)
        reloadWhenIdle();
}

void LiveSessions::reloadWhenIdle() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    if (liveCount > 0) {
        reloadPending = true;
        return;
    }
    reloadPending = false;
    if (reloadAction)
        reloadAction();
}

void LiveSessions::setReloadAction(std::function<void()> action) {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    reloadAction = std::move(action);
}

int LiveSessions::count() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    return liveCount;
}

bool LiveSessions::reloadIsPending() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    return reloadPending;
}

int LiveSessions::takeNumber() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    return nextNumber++;
}
