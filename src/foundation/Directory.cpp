#include "foundation/Directory.h"

#include <algorithm>
#include <utility>

Directory::Directory(const std::string& path) : stream(opendir(path.c_str())) {}

Directory::~Directory() {
    if (stream)
        closedir(stream);
}

Directory::Directory(Directory&& other) noexcept : stream(std::exchange(other.stream, nullptr)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        if (stream)
            closedir(stream);
        stream = std::exchange(other.stream, nullptr);
    }
    return *this;
}

std::optional<std::string> Directory::nextEntry() {
    if (!stream)
        return std::nullopt;
    const dirent* entry = readdir(stream);
    if (!entry)
        return std::nullopt;
    return std::string(entry->d_name);
}

std::vector<std::string> Directory::names() {
    std::vector<std::string> found;
    while (std::optional<std::string> name = nextEntry())
        if (*name != "." && *name != "..")
            found.push_back(std::move(*name));
    return found;
}

std::optional<std::vector<std::string>> Directory::namesIn(const std::string& path) {
    Directory directory(path);
    if (!directory.isOpen())
        return std::nullopt;
    return directory.names();
}

std::optional<std::vector<std::string>> Directory::sortedNamesIn(const std::string& path) {
    std::optional<std::vector<std::string>> found = namesIn(path);
    if (found)
        std::sort(found->begin(), found->end());
    return found;
}
