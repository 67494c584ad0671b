#include "CancelWatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include "GateModes.h"

CancelWatch::CancelWatch(std::chrono::milliseconds interval)
    : path(cancelFilePath()), interval(interval) {
    unlink(path.c_str());
    watcher = std::thread([this] { watch(); });
}

CancelWatch::~CancelWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wakeUp.notify_all();
    watcher.join();
}

std::string CancelWatch::cancelFilePath() {
    return "/tmp/Dvlcancel-" + std::to_string(static_cast<long>(getpid()));
}

bool CancelWatch::honoured(const std::string& path) {
    // Anyone may create a file in /tmp: only the daemon's user (the real
    // user of this set-user-id program) or root may stop the gate with it.
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_uid == 0 || st.st_uid == getuid());
}

void CancelWatch::watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!wakeUp.wait_for(lock, interval, [this] { return stopping; })) {
        if (honoured(path)) {
            unlink(path.c_str());
            static const char message[] = "DvlrootGate: cancelled\n";
            ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
            (void)ignored;
            _exit(GateCancelled);
        }
    }
}
