// The MIME-type table the web server answers with: the whole text of the
// "mime.types" file, and an index of its extensions built when the text is
// set (a lookup per request, where searching the text took a scan).
// Reloaded by the configuration reload while web requests may be looking
// types up, hence its own lock, shared by the lookups.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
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

    // The same answer found by searching the text itself.
    static std::string typeIn(const std::string& table, const char* fileName);

private:
    // Each extension of the text with the type of the first line that
    // lists it.
    static std::unordered_map<std::string, std::string> indexOf(const std::string& table);

    // Guards `table` and `index`; taken alone.
    mutable std::shared_mutex lock;
    std::string table;
    std::unordered_map<std::string, std::string> index;
};
