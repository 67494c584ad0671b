#include "foundation/File.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace {

std::string normalised(const char* path) {
    std::string text(path ? path : "");
    // Stopping at one character keeps the root: "/a//" becomes "/a" and "//" becomes "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

File::File(const String& path) : path(normalised(path.cstr())) {}

File::File(const char* path) : path(normalised(path)) {}

File::~File() {
    delete name;
    delete parent;
}

const String& File::getName() {
    if (!name) {
        const std::string text = path.str();
        const size_t slash = text.rfind('/');
        name = new String(slash == std::string::npos ? text : text.substr(slash + 1));
    }
    return *name;
}

const String& File::getParent() {
    if (!parent) {
        const std::string text = path.str();
        const size_t slash = text.rfind('/');
        // Both "/etc" and a bare "log" get "/" as parent.
        parent = new String(slash == std::string::npos || slash == 0 ? std::string("/")
                                                                     : text.substr(0, slash));
    }
    return *parent;
}

bool File::mkdirs() {
    const std::string text = path.str();
    // Runs one step past the last character so that the last directory is made too: "/a/b" tries
    // "/" at 0, "/a" at 2 and "/a/b" at 4.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '/')
            continue;
        // The text so far, its "/" included, normalised like any path.
        File step(text.substr(0, i < text.size() ? i + 1 : i).c_str());
        const char* stepPath = step.getPath().cstr();
        if (!*stepPath)
            continue;
        struct stat st;
        // Any existing entry passes here, a plain file too; creating something below that file
        // then fails in mkdir.
        if (stat(stepPath, &st) == 0)
            continue;
        if (mkdir(stepPath, 0700) != 0)
            return false;
    }
    return true;
}

void makeParentDirectories(const char* path) {
    if (!path)
        return;
    constexpr size_t kMaxPath = 1023;
    std::string copied;
    for (size_t i = 0; path[i] && i < kMaxPath; ++i) {
        // The slash is not yet in `copied`: "/a/b" tries "" (which fails harmlessly) and then
        // "/a".
        if (path[i] == '/')
            mkdir(copied.c_str(), 0700);  // errors are expected and ignored
        copied += path[i];
    }
}

bool File::exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

bool File::isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
