// An exclusive advisory lock (flock) on a lock file, held for the object's
// lifetime. Used around every read-modify-write of a drive's state so that
// tools running at the same time on the same drive never lose an update.
#pragma once

#include <string>

namespace drivesim {

class FileLock {
public:
    // Blocks until the lock is held; throws std::runtime_error when the lock
    // file cannot be opened.
    explicit FileLock(const std::string& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd = -1;
};

}  // namespace drivesim
