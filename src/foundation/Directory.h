// An open directory stream, closed when its owner goes. Move-only.
#pragma once

#include <dirent.h>

#include <optional>
#include <string>
#include <vector>

class Directory {
public:
    // Opens `path`; isOpen() tells whether that worked (errno says why not).
    explicit Directory(const std::string& path);
    ~Directory();
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    bool isOpen() const { return stream != nullptr; }
    // The next entry's name, "." and ".." included; nullopt at the end or when
    // the directory is not open.
    std::optional<std::string> nextEntry();
    // The remaining names other than "." and "..", in directory order.
    std::vector<std::string> names();

    // The names in `path` other than "." and "..", in directory order;
    // nullopt when the directory cannot be opened.
    static std::optional<std::vector<std::string>> namesIn(const std::string& path);
    // The same, sorted by byte value, so a listing is the same on every run.
    static std::optional<std::vector<std::string>> sortedNamesIn(const std::string& path);

private:
    DIR* stream = nullptr;
};
