/*
 * Maps client paths into one exported directory tree and describes its entries as text for the
 * protocol. A path is first joined to the root by pathOf and then passed through resolve, which
 * follows links and returns only what really lies inside the root. The text methods add sizes,
 * tree totals for directories and playing times for audio files. The playing time comes from a
 * probe function shared by all objects, which has to be installed beforehand or the time reads 0.
 */
#include "protocol/ExportDirectory.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/Directory.h"
#include "protocol/Session.h"

std::atomic<ExportDirectory::PlayingTime> ExportDirectory::playingTime{nullptr};

namespace {

std::optional<std::string> realPathOf(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free and not delete. It returns null when the path does not exist.
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    if (!real)
        return std::nullopt;
    return std::string(real.get());
}

}  // namespace

// The root is resolved once, here. If that fails, realRoot stays empty and contains refuses every
// path.
ExportDirectory::ExportDirectory(const std::string& root)
    : root(root), realRoot(realPathOf(root).value_or("")) {}

// Only joins text and checks nothing; resolve does that. With root "/srv/iso", "a/" becomes
// "/srv/iso/a". The size test keeps a lone "/" from becoming empty.
std::string ExportDirectory::pathOf(const std::string& clientPath) const {
    std::string path = root + "/" + clientPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool ExportDirectory::contains(const std::string& realPath) const {
    if (realRoot.empty())
        return false;
    if (realRoot == "/" || realPath == realRoot)
        return true;
    // The character after the root must be a slash, or "/srv/iso2/x" would pass for root
    // "/srv/iso". The root "/" is handled above because it already ends in its slash.
    return realPath.size() > realRoot.size() &&
           realPath.compare(0, realRoot.size(), realRoot) == 0 && realPath[realRoot.size()] == '/';
}

std::optional<std::string> ExportDirectory::resolve(const std::string& path) const {
    std::optional<std::string> real = realPathOf(path);
    if (!real || !contains(*real))
        return std::nullopt;
    return real;
}

std::string ExportDirectory::entryText(const std::string& directory,
                                       const std::string& name) const {
    const std::string path = directory + "/" + name;
    struct stat info {};
    bool known = lstat(path.c_str(), &info) == 0;
    if (known && S_ISLNK(info.st_mode)) {
        // Followed only when it stays inside.
        std::optional<std::string> real = resolve(path);
        // A link that dangles or leads outside counts as unknown and is listed as a file of size
        // 0, so nothing about its target's size or type is told.
        known = real && stat(real->c_str(), &info) == 0;
    }
    const bool directoryEntry = known && S_ISDIR(info.st_mode);
    const long long size = known ? static_cast<long long>(info.st_size) : 0;
    return std::string(directoryEntry ? "d " : "f ") + std::to_string(size) + " " +
           Session::encodeName(name) + (directoryEntry ? "" : audioText(name, path));
}

std::string ExportDirectory::statText(const std::string& realPath) const {
    struct stat info {};
    if (stat(realPath.c_str(), &info) != 0)
        return "f 0";
    std::string text = std::string(S_ISDIR(info.st_mode) ? "d " : "f ") +
                       std::to_string(static_cast<long long>(info.st_size));
    if (S_ISDIR(info.st_mode)) {
        // The last ten digits carry the KB, the digits before them the files.
        const TreeSize tree = treeSize(realPath, kTreeLevels);
        // Adding 1000000000 keeps leading zeros, so the KB part has ten digits for any total below
        // 9000000000. 3 files with 2048 KB give "3" and "1000002048", sent as "31000002048".
        text += " treeSizeKB " + std::to_string(tree.files) +
                std::to_string(tree.kilobytes + 1000000000LL);
    } else {
        const size_t slash = realPath.rfind('/');
        text += audioText(realPath.substr(slash + 1), realPath);
    }
    return text;
}

// Adds up regular files through at most `levels` directory levels; with 1, subdirectories are not
// entered. Because lstat is used, links are neither followed nor counted, so they cannot cause a
// loop.
ExportDirectory::TreeSize ExportDirectory::treeSize(const std::string& directory, int levels) {
    TreeSize total;
    for (const std::string& name : Directory(directory).names()) {
        const std::string path = directory + "/" + name;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISREG(info.st_mode)) {
            ++total.files;
            // Each file is rounded up by itself: 1 byte counts as 1 KB, 1025 bytes as 2, an empty
            // file as 0.
            total.kilobytes += (static_cast<long long>(info.st_size) + 1023) / 1024;
        } else if (S_ISDIR(info.st_mode) && levels > 1) {
            const TreeSize below = treeSize(path, levels - 1);
            total.files += below.files;
            total.kilobytes += below.kilobytes;
        }
    }
    return total;
}

std::string ExportDirectory::audioText(const std::string& name, const std::string& path) {
    const char* kind = nullptr;
    // Only all-lowercase or all-uppercase endings count; "a.Mp3" gets no audio text.
    if (name.ends_with(".mp3") || name.ends_with(".MP3"))
        kind = "MP3";
    else if (name.ends_with(".ogg") || name.ends_with(".OGG"))
        kind = "OGG";
    else if (name.ends_with(".wav") || name.ends_with(".WAV"))
        kind = "WAV";
    if (!kind)
        return "";
    // Loaded once, so the test and the call use the same pointer even if setPlayingTime runs
    // meanwhile. A result of 215 for an MP3 gives " MP3 215", with the leading space because the
    // text is appended to an entry.
    const PlayingTime probe = playingTime.load();
    return std::string(" ") + kind + " " + std::to_string(probe ? probe(path, kind) : 0);
}

void ExportDirectory::setPlayingTime(PlayingTime probe) {
    playingTime.store(probe);
}
