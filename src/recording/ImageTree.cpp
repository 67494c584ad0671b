/*
 * Mirrors a data directory as real directories filled with symbolic links to regular files, so
 * that a program following links meets just the targets accepted here. ImageTree::build first
 * looks for any link at all, then makes a temporary directory and has Builder walk the source
 * recursively: entry sorts by file type, link decides whether a target is acceptable, directory
 * recurses, and file makes a link or a copy. The ImageTree owns the temporary directory from the
 * moment it exists, so an exception later in build removes it too.
 */
#include "recording/ImageTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "protocol/ExportDirectory.h"
#include "protocol/Session.h"
#include "protocol/Store.h"

namespace {

// A stable order: the same session gives the same tree.
std::vector<std::string> entriesOf(const std::string& directory) {
    // A directory that yields no list counts as empty; the walk goes on without it.
    return Directory::sortedNamesIn(directory).value_or(std::vector<std::string>{});
}

std::optional<std::string> realPathOf(const std::string& path) {
    // realpath allocates its result with malloc, hence free as the deleter. A dangling or circular
    // link has no real path and gives nullopt.
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

bool isPlainFile(const std::string& path) {
    // With lstat a link to a regular file is not plain, which is what keeps a chain of links from
    // being accepted in link.
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Builds the tree entry by entry.
class Builder {
public:
    Builder(const ExportDirectory& exports, const std::vector<std::string>& copies)
        : exports(exports), copies(copies) {}

    // The entry at `source` (not yet examined) as `target`.
    void entry(const std::string& source, const std::string& target, const std::string& relative,
               bool belowLink) {
        struct stat info {};
        // lstat keeps a link visible as a link. With stat it would look like its target and bypass
        // the checks in link.
        if (lstat(source.c_str(), &info) != 0)
            return;
        if (S_ISDIR(info.st_mode)) {
            directory(source, target, relative, belowLink);
        } else if (S_ISREG(info.st_mode)) {
            file(source, target, relative);
        } else if (S_ISLNK(info.st_mode)) {
            link(source, target, relative, belowLink);
        }
        // Devices, pipes and sockets have no place on a disc (and a pipe
        // would stall the builder).
    }

private:
    void link(const std::string& source, const std::string& target, const std::string& relative,
              bool belowLink) {
        const std::optional<std::string> real = realPathOf(source);
        if (!real)
            return;
        struct stat info {};
        if (stat(real->c_str(), &info) != 0)
            return;
        // The resolved path is tested, so a link that passes through further links is judged by
        // where it finally ends.
        bool allowed = exports.contains(*real);
        if (!allowed && !belowLink && S_ISREG(info.st_mode)) {
            // The session's own link to a server file (an upload matched to
            // it): the file it names, not one a further link leads to.
            char text[PATH_MAX];
            // readlink adds no terminating null, so the string is built from the returned length.
            const ssize_t length = readlink(source.c_str(), text, sizeof text - 1);
            allowed = length > 0 && isPlainFile(std::string(text, static_cast<size_t>(length)));
        }
        if (!allowed) {
            Log::instance().logf(3, "image: %s leads outside, left out", source.c_str());
            return;
        }
        // The resolved path is passed on, so the tree's link leads straight to the file. For a
        // directory, `belowLink` becomes true and stays so for everything beneath it, which leaves
        // the export directory as the sole permitted destination there.
        if (S_ISDIR(info.st_mode))
            directory(*real, target, relative, true);
        else if (S_ISREG(info.st_mode))
            file(*real, target, relative);
    }

    void directory(const std::string& source, const std::string& target,
                   const std::string& relative, bool belowLink) {
        struct stat info {};
        if (stat(source.c_str(), &info) != 0)
            return;
        // Device and inode identify a directory whatever path led to it.
        const std::pair<dev_t, ino_t> key{info.st_dev, info.st_ino};
        // A directory inside itself (a link to an ancestor) is left out.
        if (ancestors.count(key) || ::mkdir(target.c_str(), 0700) != 0)
            return;
        // Holds the current path of descent, not all directories seen: two sibling links to one
        // directory both get its content, while a link back to a parent is stopped. The erase
        // after the loop is what makes this work.
        ancestors.insert(key);
        for (const std::string& name : entriesOf(source))
            entry(source + "/" + name, target + "/" + name,
                  relative.empty() ? name : relative + "/" + name, belowLink);
        ancestors.erase(key);
        // The directory's date on the disc is the one of its source.
        const timespec times[2] = {info.st_atim, info.st_mtim};
        utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }

    void file(const std::string& source, const std::string& target, const std::string& relative) {
        // `relative` is the place within the track, such as "isolinux/isolinux.bin", so a linked
        // file is matched by where it appears and not by where it came from.
        if (std::find(copies.begin(), copies.end(), relative) != copies.end() &&
            copy(source, target))
            return;
        if (symlink(source.c_str(), target.c_str()) != 0)
            Log::instance().logf(3, "image: cannot link %s: %s", target.c_str(), strerror(errno));
    }

    // A copy of the regular file `source` at `target`, with its times.
    static bool copy(const std::string& source, const std::string& target) {
        // O_NOFOLLOW and O_NONBLOCK cover a path that has meanwhile become a link or a pipe: the
        // first fails, the second does not block the open. The fstat below then examines the very
        // file that was opened.
        UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!in.valid() || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_size > ImageTree::kMaxCopyBytes)
            return false;
        std::string data(static_cast<size_t>(info.st_size), '\0');
        size_t filled = 0;
        while (filled < data.size()) {
            // End of file before the expected size means the file shrank while being read; that
            // counts as a failure, like a read error. An empty file skips the loop and is still
            // created.
            const ssize_t n = read(in.get(), data.data() + filled, data.size() - filled);
            if (n <= 0)
                return false;
            filled += static_cast<size_t>(n);
        }
        UniqueFd out(
            open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out.valid())
            return false;
        const bool written = out.writeAll(data);
        const timespec times[2] = {info.st_atim, info.st_mtim};
        futimens(out.get(), times);
        // Closing can report a write error too, so it is checked as well. The unlink frees the
        // name again, since symlink in file cannot replace an existing entry.
        if (!out.close() || !written) {
            unlink(target.c_str());
            return false;
        }
        return true;
    }

    const ExportDirectory& exports;
    const std::vector<std::string>& copies;
    std::set<std::pair<dev_t, ino_t>> ancestors;  // the directories on the way down
};

}  // namespace

ImageTree::~ImageTree() {
    remove();
}

// The exchange leaves the source empty for certain, which a plain string move does not promise;
// otherwise both destructors would remove the same tree.
ImageTree::ImageTree(ImageTree&& other) noexcept : top(std::exchange(other.top, std::string())) {}

ImageTree& ImageTree::operator=(ImageTree&& other) noexcept {
    if (this != &other) {
        // The tree held so far must go before its name is overwritten, or nothing would remove it
        // any more. The self-assignment test keeps the tree from deleting itself.
        remove();
        top = std::exchange(other.top, std::string());
    }
    return *this;
}

void ImageTree::remove() {
    if (!top.empty())
        Store::removeTree(top);
    top.clear();
}

bool ImageTree::holdsLinks(const std::string& directory) {
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0)
        return false;
    if (S_ISLNK(info.st_mode))
        return true;
    if (!S_ISDIR(info.st_mode))
        return false;
    // Ends at the first link found; a directory without links is walked completely.
    for (const std::string& name : entriesOf(directory))
        if (holdsLinks(directory + "/" + name))
            return true;
    return false;
}

ImageTree ImageTree::build(const std::string& dataDirectory, const std::string& workDirectory,
                           const ExportDirectory& exports, const std::vector<std::string>& copies) {
    if (!holdsLinks(dataDirectory))
        return ImageTree();
    std::string pattern = workDirectory + "/" + Session::kImageTreePrefix + "XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
    if (!mkdtemp(pattern.data())) {
        Log::instance().logf(1, "image: cannot make %s: %s", pattern.c_str(), strerror(errno));
        throw new Exception("can't make CD-image");
    }
    ImageTree tree(pattern);
    // The links made are absolute: they hold wherever the builder runs.
    std::string source = dataDirectory;
    struct stat info {};
    // A real directory is resolved to its absolute path. One that is itself a link stays as it is,
    // so that entry puts it through the checks in link.
    if (lstat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        source = realPathOf(source).value_or(source);
    Builder(exports, copies).entry(source, tree.path(), "", false);
    // Builder reports no errors, so the result is tested here: the "data" directory is absent if
    // the top link was refused or mkdir failed.
    if (lstat(tree.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw new Exception("can't make CD-image");
    return tree;
}
