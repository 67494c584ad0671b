// Whether the daemon's user may use its files and trees: read and write
// rights through a directory tree, ownership of a tree, and the error a
// reload records for a file it cannot use.
#pragma once

#include <sys/types.h>

#include <string>

class Config;

class TreeAccess {
public:
    // 0 when `path` (symbolic links followed) and, for a directory, every
    // entry down to `depth` levels, is readable and writable for `uid`/`gid`
    // by the owner, group or other bits that apply to them; -1 otherwise.
    static int checkTreeAccess(const std::string& path, uid_t uid, gid_t gid, int depth);
    // 0 when `path` and everything below it is owned by `uid`; links are
    // followed at levels 0 and 1 only. -1 otherwise.
    static int checkTreeOwner(const std::string& path, uid_t uid, int level);
    // For a daemon not running as root: throws, with a chown hint, when the
    // configured user cannot read and write `path` (the `description` names
    // it in the message).
    static void checkFileAccess(const Config& config, const char* description,
                                const std::string& path);
};
