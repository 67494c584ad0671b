// The files on the server that clients may list, examine and link into their
// sessions: everything below the configured export directory, and nothing
// that a symbolic link there leads to outside it.
//
// A path is checked by its real location (links resolved), so a link that
// stays inside the export directory works and one that leaves it looks like
// a missing file. Tree walks do not follow links at all: a link can neither
// lead them outside nor make them loop.
#pragma once

#include <atomic>
#include <optional>
#include <string>

class ExportDirectory {
public:
    // `root` is the configured export directory.
    explicit ExportDirectory(const std::string& root);

    // The server path of a client path: the export directory, "/" and the
    // path, trailing slashes removed. The client path has passed
    // checkFileName.
    std::string pathOf(const std::string& clientPath) const;
    // The real path of `path` when something exists there and it lies inside
    // the export directory; nothing otherwise.
    std::optional<std::string> resolve(const std::string& path) const;
    bool contains(const std::string& realPath) const;

    // The text of one list line for the entry `name` of the directory at
    // `directory`: "d" or "f", its size, its encoded name and the audio text.
    // An entry that leads outside (or nowhere) shows as "f 0".
    std::string entryText(const std::string& directory, const std::string& name) const;
    // The text of the stat line for the resolved path `realPath`.
    std::string statText(const std::string& realPath) const;

    // Files and KB (each file rounded up to whole KB) of the regular files
    // below `directory`, at most `levels` directory levels deep; links are
    // not followed.
    struct TreeSize {
        long long files = 0;
        long long kilobytes = 0;
    };
    static TreeSize treeSize(const std::string& directory, int levels);
    static constexpr int kTreeLevels = 10;

    // " MP3 ", " OGG " or " WAV " and the playing time in seconds for names
    // ending in those extensions (lower or upper case), else "".
    static std::string audioText(const std::string& name, const std::string& path);
    // Audio support sets how playing times are found (`kind` "MP3", "OGG" or
    // "WAV"); until then every playing time is 0. Set before connections start.
    using PlayingTime = int (*)(const std::string& path, const char* kind);
    static void setPlayingTime(PlayingTime probe);

private:
    std::string root;      // as configured
    std::string realRoot;  // with links resolved; empty when it does not exist
    static std::atomic<PlayingTime> playingTime;
};
