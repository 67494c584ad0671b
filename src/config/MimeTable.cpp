#include "config/MimeTable.h"

#include <algorithm>

#include <cstring>
#include <fstream>
#include <sstream>

MimeTable::MimeTable(const MimeTable& other) {
    std::shared_lock<std::shared_mutex> guard(other.lock);
    table = other.table;
    index = other.index;
}

bool MimeTable::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream text;
    text << file.rdbuf();
    // The file is already in memory here, so lookups wait only for the swap.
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
    std::unordered_map<std::string, std::string> fresh = indexOf(text);
    std::lock_guard<std::shared_mutex> guard(lock);
    table = std::move(text);
    index = std::move(fresh);
}

std::unordered_map<std::string, std::string> MimeTable::indexOf(const std::string& table) {
    std::unordered_map<std::string, std::string> found;
    for (size_t start = 0; start < table.size();) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        const std::string line = table.substr(start, end - start);
        start = end + 1;
        // Comment lines and lines without a type in front are no entries.
        if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t')
            continue;
        const size_t typeEnd = line.find_first_of(" \t");
        if (typeEnd == std::string::npos)
            continue;
        const std::string type = line.substr(0, typeEnd);
        // The words after the type, each starting after a blank or tab and
        // ending at the next blank, tab or carriage return.
        for (size_t at = typeEnd; at < line.size();) {
            at = line.find_first_not_of(" \t", at);
            if (at == std::string::npos)
                break;
            const size_t wordEnd = std::min(line.find_first_of(" \t", at), line.size());
            const size_t cut = std::min(line.find('\r', at), wordEnd);
            if (cut > at)
                found.emplace(line.substr(at, cut - at), type);
            at = wordEnd;
        }
    }
    return found;
}

std::string MimeTable::typeOf(const char* fileName) const {
    const char* dot = strrchr(fileName, '.');
    const char* extension = dot ? dot + 1 : fileName;
    std::shared_lock<std::shared_mutex> guard(lock);
    // An extension with a blank or a line end in it is no word of the
    // index: the text is searched as it is.
    if (!*extension || strpbrk(extension, " \t\r\n"))
        return typeIn(table, fileName);
    const auto entry = index.find(extension);
    return entry == index.end() ? "application/octet-stream" : entry->second;
}

std::string MimeTable::typeIn(const std::string& table, const char* fileName) {
    static const char* const kUnknown = "application/octet-stream";
    const char* dot = strrchr(fileName, '.');
    const std::string extension = dot ? dot + 1 : fileName;
    // A name ending in "." has no extension to look for.
    if (extension.empty())
        return kUnknown;
    // Starting at 1 makes sure table[at - 1] exists. In "image/jpeg jpeg jpg" the extension "jpeg"
    // is first found at 6, rejected because "/" precedes it, then accepted at 11; the type is the
    // text from 0 up to the blank at 10.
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
