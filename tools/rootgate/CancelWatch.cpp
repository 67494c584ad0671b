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

void CancelWatch::watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!wakeUp.wait_for(lock, interval, [this] { return stopping; })) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            unlink(path.c_str());
            static const char message[] = "DvlrootGate: cancelled\n";
            ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
            (void)ignored;
            _exit(GateCancelled);
        }
    }
}
