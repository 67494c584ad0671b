/*
 * Walks the given roots depth first and turns what it finds into the ordered entries and totals of
 * a plan. One Scanner serves all roots; its entry and directory methods call each other: entry
 * checks links and records a regular file, directory lists, recurses and then records itself. The
 * scanner writes straight into the plan, and the first problem throws, so a caller gets a whole
 * plan or none.
 */
#include "UploadPlan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "ExitStatus.h"

namespace {

ClientError localError(const std::string& text) {
    return ClientError(ExitStatus::localFiles, text);
}

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved))
        return "";
    return resolved;
}

// Expects both paths already resolved. The character after the prefix must be a slash: with root
// /data/disc, /data/disc/a is inside but /data/disc2 is not. Root / already ends in its slash,
// hence its own case.
bool inside(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root == "/" || path[root.size()] == '/'));
}

class Scanner {
public:
    Scanner(UploadPlan& plan, bool followLinks) : plan(plan), followLinks(followLinks) {}

    void root(const std::string& path) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            throw localError("cannot read " + path + ": " + strerror(errno));
        // Links are judged against the resolved root, so a single file given as a link passes: its
        // target equals treeRoot.
        treeRoot = realPath(path);
        if (S_ISDIR(info.st_mode)) {
            directory(path, "", info, false);
        } else {
            std::string name = path.substr(path.find_last_of('/') + 1);
            if (name.empty())
                throw localError("cannot send " + path + ": no file name");
            entry(path, name);
        }
    }

private:
    // One directory entry: follows links as allowed, then files or recurses.
    void entry(const std::string& local, const std::string& remote) {
        struct stat own;
        if (lstat(local.c_str(), &own) != 0)
            throw localError("cannot read " + local + ": " + strerror(errno));
        if (S_ISLNK(own.st_mode)) {
            std::string target = realPath(local);
            if (target.empty())
                throw localError("the link " + local + " leads nowhere");
            if (!inside(target, treeRoot) && !followLinks)
                throw localError("the link " + local + " leads outside the tree (to " + target +
                                 "); give --follow-links to send what it names");
        }
        struct stat info;
        if (stat(local.c_str(), &info) != 0)
            throw localError("cannot read " + local + ": " + strerror(errno));
        if (S_ISDIR(info.st_mode)) {
            directory(local, remote, info, true);
        } else if (S_ISREG(info.st_mode)) {
            // Opened just to learn now whether it can be read, before any upload begins.
            int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw localError("cannot read " + local + ": " + strerror(errno));
            close(fd);
            UploadEntry e;
            e.local = local;
            e.remote = remote;
            e.mode = info.st_mode & 07777;
            e.mtime = info.st_mtime;
            e.size = info.st_size;
            plan.entries.push_back(e);
            plan.totalBytes += info.st_size;
            ++plan.files;
        }
        // Devices, sockets and pipes have no place on a disc: left out.
    }

    void directory(const std::string& local, const std::string& remote, const struct stat& info,
                   bool listed) {
        const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
        // onPath holds the directories from the root down to this one, as each is erased once its
        // contents are done. A directory reached by two separate links is therefore sent twice,
        // while a link back to a parent finds its id present and is refused instead of recursing
        // for ever.
        if (!onPath.insert(id).second)
            throw localError("the directory " + local + " contains itself through a link");
        DIR* dir = opendir(local.c_str());
        if (!dir)
            throw localError("cannot read the directory " + local + ": " + strerror(errno));
        std::vector<std::string> names;
        while (dirent* d = readdir(dir)) {
            std::string name = d->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        // The names are all taken before recursing, so a deep tree does not hold one open DIR per
        // level.
        closedir(dir);
        std::sort(names.begin(), names.end());
        const std::string base = local.empty() || local.back() == '/' ? local : local + "/";
        // A root has an empty remote, so its child a becomes "a"; under directory b it becomes
        // "b/a".
        for (const std::string& name : names)
            entry(base + name, remote.empty() ? name : remote + "/" + name);
        onPath.erase(id);
        if (listed) {
            UploadEntry e;
            e.directory = true;
            e.local = local;
            e.remote = remote;
            e.mode = info.st_mode & 07777;
            e.mtime = info.st_mtime;
            plan.entries.push_back(e);
        }
    }

    UploadPlan& plan;
    bool followLinks;
    std::string treeRoot;
    std::set<std::pair<dev_t, ino_t>> onPath;
};

}  // namespace

UploadPlan UploadPlan::scan(const std::vector<std::string>& roots, bool followLinks) {
    UploadPlan plan;
    Scanner scanner(plan, followLinks);
    for (const std::string& root : roots)
        scanner.root(root);
    return plan;
}
