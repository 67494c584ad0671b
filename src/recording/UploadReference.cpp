/*
 * Compares an upload with a server file piece by piece, without storing anything itself.
 * usablePath settles which file may be named, begin opens it, and each matchesNext moves the
 * compared count forward, which also tells replayCompared how much to give back. The open
 * descriptor marks a comparison in progress, and reset ends it.
 */
#include "recording/UploadReference.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool inside(const std::string& path, const std::string& directory) {
    if (directory.empty())
        return false;
    if (directory == "/")
        return true;
    // The character after the prefix must be a slash, so "/a/spool2" does not count as inside
    // "/a/spool".
    return path == directory ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

}  // namespace

std::string UploadReference::usablePath(const std::string& reference,
                                        const std::vector<std::string>& excluded) {
    std::string path = reference;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return "";
    const std::string real = realPathOf(path);
    struct stat st;
    if (real.empty() || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    for (const std::string& directory : excluded) {
        const std::string realDirectory = realPathOf(directory);
        // A directory that cannot be resolved is compared as it was written, so it still excludes.
        if (inside(real, realDirectory.empty() ? directory : realDirectory))
            return "";
    }
    return real;
}

void UploadReference::reset() {
    file.reset();
    compareBuffer.reset();
    fileBuffer.reset();
    compared = 0;
    linked = false;
}

bool UploadReference::begin(const std::string& realPath, const std::string& targetPath) {
    reset();
    // Not through a link, and never waiting on something that is no file.
    UniqueFd opened(open(realPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Checked again on the open descriptor, since the path may have come to name something else
    // after usablePath looked.
    struct stat st;
    if (!opened.valid() || fstat(opened.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    file = std::move(opened);
    referencePath = realPath;
    target = targetPath;
    compareBuffer = std::make_unique<char[]>(kBufferSize);
    fileBuffer = std::make_unique<char[]>(kBufferSize);
    return true;
}

int UploadReference::readAt(char* into, int count, long long offset) {
    int done = 0;
    while (done < count) {
        // pread takes its own offset, so replaying from 0 does not disturb the comparison. A short
        // count means end of file or an error.
        const ssize_t n = pread(file.get(), into + done, static_cast<size_t>(count - done),
                                static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<int>(n);
    }
    return done;
}

bool UploadReference::matchesNext(int count) {
    if (readAt(fileBuffer.get(), count, compared) != count ||
        memcmp(fileBuffer.get(), compareBuffer.get(), static_cast<size_t>(count)) != 0)
        return false;
    compared += count;
    return true;
}

bool UploadReference::wholeFileCompared() {
    char extra;
    struct stat st;
    // The size alone could be outdated, so one more byte is tried at the end; it must not be
    // there.
    return fstat(file.get(), &st) == 0 && st.st_size == compared &&
           readAt(&extra, 1, compared) == 0;
}
