// Path value: trailing "/" removed (never below one character), with the name
// and parent computed on first use.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "foundation/String.h"

// A stdio stream that is closed when its owner goes.
struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};
using FilePointer = std::unique_ptr<FILE, FileCloser>;

class File {
public:
    explicit File(const String& path);
    explicit File(const char* path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const String& getPath() const { return path; }
    const String& getName();    // text after the last "/"
    const String& getParent();  // text before the last "/", or "/"
    // Creates every missing directory of the path (mode 0700), the last one
    // included; false when a creation fails.
    bool mkdirs();

    // Something (a file, a directory, a device) exists at `path`; links are followed.
    static bool exists(const std::string& path);
    // A directory exists at `path`; links are followed.
    static bool isDirectory(const std::string& path);

private:
    String path;
    String* name = nullptr;
    String* parent = nullptr;
};

// Creates each directory of `path` (mode 0700) up to, not including, the part
// after the last "/"; errors are ignored.
void makeParentDirectories(const char* path);
