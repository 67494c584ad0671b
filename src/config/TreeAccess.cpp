/*
 * Decides from ownership and mode bits, not by opening anything, whether a given user can use a
 * path. Two recursive walks return 0 or -1 and stop at the first entry that fails, and a failing
 * stat counts as a failure too. checkFileAccess turns the access walk's -1 into an exception
 * carrying a chown hint.
 */
#include "config/TreeAccess.h"

#include <sys/stat.h>

#include <vector>

#include "config/Config.h"
#include "config/ProcessIdentity.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"

namespace {

std::string below(const std::string& dir, const std::string& name) {
    return Config::joinPath(dir, name);
}

}  // namespace

int TreeAccess::checkTreeAccess(const std::string& path, uid_t uid, gid_t gid, int depth) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return -1;
    mode_t rights;
    // Exactly one class applies, the first that matches: an owner facing mode 0460 is refused
    // because 0460 & 0600 is 0400, even though the group bits grant both rights.
    if (status.st_uid == uid)
        rights = S_IRUSR | S_IWUSR;
    else if (status.st_gid == gid)
        rights = S_IRGRP | S_IWGRP;
    else
        rights = S_IROTH | S_IWOTH;
    if ((status.st_mode & rights) != rights)
        return -1;
    // Depth 0 checks the path alone, depth 1 adds a directory's direct entries.
    if (S_ISDIR(status.st_mode) && depth >= 1) {
        for (const std::string& name : Directory(path).names()) {
            if (checkTreeAccess(path + "/" + name, uid, gid, depth - 1) != 0)
                return -1;
        }
    }
    return 0;
}

int TreeAccess::checkTreeOwner(const std::string& path, uid_t uid, int level) {
    struct stat status;
    // From level 2 on, a link is judged by its own owner and never descended into, since lstat
    // does not report it as a directory.
    const int found = level <= 1 ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
    if (found != 0 || status.st_uid != uid)
        return -1;
    if (S_ISDIR(status.st_mode)) {
        for (const std::string& name : Directory(path).names()) {
            if (checkTreeOwner(below(path, name), uid, level + 1) != 0)
                return -1;
        }
    }
    return 0;
}

void TreeAccess::checkFileAccess(const Config& config, const char* description,
                                 const std::string& path) {
    if (ProcessIdentity::runsAsRoot())
        return;
    if (checkTreeAccess(path, static_cast<uid_t>(config.userId), static_cast<gid_t>(config.groupId),
                        1024) == 0)
        return;
    const char* user = config.userName.cstr();
    // Thrown by pointer, so the catcher must delete it.
    throw new Exception(String::tmp.append("The user \"")
                            ->append(user)
                            ->append("\" cannot read and/or write the ")
                            ->append(description)
                            ->append(" \"")
                            ->append(path)
                            ->append("\""),
                        String::tmp.append("Try\n<ul>\n")
                            ->append("<li>run<br>[chown ")
                            ->append(user)
                            ->append(" ")
                            ->append(path)
                            ->append("]</li></ul>"));
}
