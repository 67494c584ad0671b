// Unknown command lines are kept in the log directory, one file each, so the
// administrator can see what a client sent that the server does not know.
// Their number is bounded: per connection, and in the directory as a whole,
// where the oldest files give way to new ones.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <tuple>
#include <vector>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionLimits.h"

namespace {

// Numbers the saved lines of the process; never reset.
std::atomic<int> lineStrCounter{0};

// The saved-line files of one lineStr directory, oldest first: read from the
// directory at the first save into it (files of earlier runs included), then
// kept up to date by the saves.
struct SavedLines {
    // Guards the fields; a leaf lock (only the log's mutex is taken inside).
    std::mutex lock;
    std::string directory;
    std::deque<std::string> files;
};

SavedLines& savedLines() {
    static SavedLines saved;
    return saved;
}

// The saved-line files in `directory` (names beginning with "pid"), oldest
// modification first, then by name.
std::deque<std::string> scanSavedLines(const std::string& directory) {
    struct Entry {
        timespec modified;
        std::string path;
    };
    std::vector<Entry> entries;
    for (const std::string& name : Directory(directory).names()) {
        if (!name.starts_with("pid"))
            continue;
        const std::string path = directory + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            entries.push_back({info.st_mtim, path});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.path) <
               std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.path);
    });
    std::deque<std::string> paths;
    for (Entry& entry : entries)
        paths.push_back(std::move(entry.path));
    return paths;
}

}  // namespace

void Connection::saveLineStr() {
    const ConnectionLimits::DiskLimits limits = ConnectionLimits::diskLimits();
    if (savedLineCount >= limits.savedLinesPerConnection) {
        // Said once; the count stops one above the limit.
        if (savedLineCount == limits.savedLinesPerConnection) {
            Log::instance().logf(3, "saveLineStr(): %d lines saved, no more of this connection",
                                 limits.savedLinesPerConnection);
            ++savedLineCount;
        }
        return;
    }
    ++savedLineCount;
    saveLineStr(Config::current()->active().logDir().str(), lineBuffer, limits.savedLinesInAll);
}

void Connection::saveLineStr(const std::string& logDir, const char* line, int keepAtMost) {
    SavedLines& saved = savedLines();
    std::lock_guard<std::mutex> guard(saved.lock);
    const int number = lineStrCounter.fetch_add(1);
    char name[64];
    snprintf(name, sizeof name, "/lineStr/pid%04d.%03d", static_cast<int>(getpid()), number);
    const std::string path = logDir + name;
    makeParentDirectories(path.c_str());
    const std::string directory = logDir + "/lineStr";
    if (saved.directory != directory) {
        saved.directory = directory;
        saved.files = scanSavedLines(directory);
    }

    // The line up to its end, then zero bytes: nothing of an earlier line.
    char content[kLineSize] = {};
    memcpy(content, line, strnlen(line, sizeof content - 1));
    UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        Log::instance().log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    if (!file.writeAll(std::string(content, sizeof content)))
        Log::instance().log(3, "saveLineStr(): n != sizeof lineStr");
    // A name of an earlier run written again is now the newest.
    saved.files.erase(std::remove(saved.files.begin(), saved.files.end(), path), saved.files.end());
    saved.files.push_back(path);
    while (saved.files.size() > static_cast<size_t>(std::max(keepAtMost, 1))) {
        unlink(saved.files.front().c_str());
        saved.files.pop_front();
    }
}
