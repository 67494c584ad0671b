// Honours the daemon's cancel convention while the gate does a long step: the
// daemon, which may not be allowed to signal a set-user-id program, creates
// "/tmp/Dvlcancel-" followed by the gate's pid, and the gate stops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CancelWatch {
public:
    // Removes a stale cancel file left for an earlier process with the same
    // pid, then watches for a new one every `interval`. When it appears the
    // file is removed (only a file honoured() accepts counts), "DvlrootGate: cancelled" is written
    // to standard error and the process ends at once with GateCancelled, whatever it was doing.
    explicit CancelWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(200));
    // Stops watching; returns after the watching thread has ended.
    ~CancelWatch();
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

    // "/tmp/Dvlcancel-" followed by this process's id.
    static std::string cancelFilePath();
    // True when `path` is a regular file (not a link) owned by root or by
    // the real user that started the gate.
    static bool honoured(const std::string& path);

private:
    void watch();

    const std::string path;
    const std::chrono::milliseconds interval;
    std::mutex mutex;  // guards stopping
    std::condition_variable wakeUp;
    bool stopping = false;
    std::thread watcher;
};
