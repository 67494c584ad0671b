// The MIME-type table the web server answers with: the whole text of the
// "mime.types" file, searched as text. Reloaded by the configuration reload
// while web requests may be looking types up, hence its own lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class MimeTable {
public:
    MimeTable() = default;
    MimeTable(const MimeTable& other);
    MimeTable& operator=(const MimeTable&) = delete;

    // Replaces the table with the file's text; false (table kept) when the
    // file cannot be read.
    bool load(const std::string& path);
    // The system's table, read when the configuration directory has none:
    // /etc/mime.types; tests name another file before any reload runs.
    static const std::string& systemFile();
    static void setSystemFile(std::string path);
    // Loads the first of `paths` that can be read; returns it, or an empty
    // text (table kept) when none can.
    std::string loadFirst(const std::vector<std::string>& paths);
    void setText(std::string text);

    // The type of a file name, by the text after its last "." (the whole name
    // without one): the first word of the first line that lists it as a whole
    // word after a blank or tab; "application/octet-stream" when none does.
    // Comment lines (starting with "#") and lines starting with a blank or
    // tab (no type in front) are not searched.
    std::string typeOf(const char* fileName) const;

    static std::string typeIn(const std::string& table, const char* fileName);

private:
    // Guards `table`; taken alone, only for a copy or a lookup.
    mutable std::mutex lock;
    std::string table;
};
