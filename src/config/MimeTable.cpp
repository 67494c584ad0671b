#include "config/MimeTable.h"

#include <cstring>
#include <fstream>
#include <sstream>

MimeTable::MimeTable(const MimeTable& other) {
    std::lock_guard<std::mutex> guard(other.lock);
    table = other.table;
}

bool MimeTable::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    setText(text.str());
    return true;
}

namespace {
std::string& systemTable() {
    static std::string& path = *new std::string("/etc/mime.types");
    return path;
}
}  // namespace

const std::string& MimeTable::systemFile() {
    return systemTable();
}

void MimeTable::setSystemFile(std::string path) {
    systemTable() = std::move(path);
}

std::string MimeTable::loadFirst(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (load(path))
            return path;
    return "";
}

void MimeTable::setText(std::string text) {
    std::lock_guard<std::mutex> guard(lock);
    table = std::move(text);
}

std::string MimeTable::typeOf(const char* fileName) const {
    std::lock_guard<std::mutex> guard(lock);
    return typeIn(table, fileName);
}

std::string MimeTable::typeIn(const std::string& table, const char* fileName) {
    static const char* const kUnknown = "application/octet-stream";
    const char* dot = strrchr(fileName, '.');
    const std::string extension = dot ? dot + 1 : fileName;
    // A name ending in "." has no extension to look for.
    if (extension.empty())
        return kUnknown;
    for (size_t at = table.find(extension, 1); at != std::string::npos;
         at = table.find(extension, at + 1)) {
        const char before = table[at - 1];
        const size_t after = at + extension.size();
        const bool wordStart = before == ' ' || before == '\t';
        const bool wordEnd = after == table.size() || table[after] == ' ' || table[after] == '\t' ||
                             table[after] == '\n' || table[after] == '\r';
        if (!wordStart || !wordEnd)
            continue;
        const size_t lineStart = table.rfind('\n', at);
        const size_t first = lineStart == std::string::npos ? 0 : lineStart + 1;
        // Comment lines and lines without a type in front are no entries.
        if (table[first] == '#' || table[first] == ' ' || table[first] == '\t')
            continue;
        const size_t wordEndAt = table.find_first_of(" \t", first);
        return table.substr(first, wordEndAt - first);
    }
    return kUnknown;
}
