// Sole owner of one file descriptor: closes it when destroyed. Move-only.
#pragma once

#include <string>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    // Gives up ownership without closing; returns the descriptor.
    int release();
    // Closes the current descriptor (if any) and takes `newFd`.
    void reset(int newFd = -1);
    // Closes now; false when the close reports an error (a write that failed
    // late on a file system, for example).
    bool close();
    // Writes all of `text`, going on after interrupted writes; false when a
    // write fails.
    bool writeAll(const std::string& text) const;

private:
    int fd = -1;
};
