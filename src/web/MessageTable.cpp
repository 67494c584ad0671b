/*
 * Parses a message file once into a hash map, so that a look-up needs no search through the text.
 * The constructor enters the keys that each line can answer, and valueAt reads the text behind the
 * "=". load() shares finished tables between threads through a cache under one mutex; they are
 * handed out as const, so reading one takes no lock.
 */
#include "web/MessageTable.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

MessageTable::MessageTable(std::string fileText) : text(std::move(fileText)) {
    // A line answers each key it starts with that is followed by spaces and
    // "=": for every "=" in it, the text before, less none to all of the
    // spaces in front of that "=".
    for (size_t line = 0; line < text.size();) {
        size_t next = text.find('\n', line);
        if (next == std::string::npos)
            next = text.size();
        // Each "=" can end a key: the line "a = b = c" answers "a" with "b = c" and "a = b" with
        // "c".
        for (size_t equals = text.find('=', line); equals < next;
             equals = text.find('=', equals + 1)) {
            size_t at = equals + 1;
            while (at < next && text[at] == ' ')
                ++at;
            size_t keyEnd = equals;
            std::string value;
            bool valueKnown = false;
            for (;;) {
                const std::string key = text.substr(line, keyEnd - line);
                // The first line wins, so a key already entered keeps its value. The value is read
                // at most once per "=", and only when a new key needs it.
                if (!values.contains(key)) {
                    if (!valueKnown) {
                        value = valueAt(text, at);
                        valueKnown = true;
                    }
                    values.emplace(key, value);
                }
                // A line "ab  =" enters "ab  ", "ab " and "ab". The loop ends at the first
                // character that is no space, or at the line's start, where the key is empty.
                if (keyEnd == line || text[keyEnd - 1] != ' ')
                    break;
                --keyEnd;
            }
        }
        line = next + 1;
    }
}

std::string MessageTable::valueAt(const std::string& text, size_t at) {
    std::string value;
    for (;;) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos)
            eol = text.size();
        // A backslash joins lines only when a line feed follows it; as the last character of the
        // text it stays in the value. "ab\" before a line "cd" gives "abcd".
        if (eol > at && text[eol - 1] == '\\' && eol < text.size()) {
            value.append(text, at, eol - 1 - at);
            at = eol + 1;
            if (at >= text.size() || text[at] == '\n')
                break;
            continue;
        }
        value.append(text, at, eol - at);
        break;
    }
    return value;
}

std::optional<std::string> MessageTable::findInText(const std::string& text, std::string_view key) {
    for (size_t line = 0; line < text.size();) {
        size_t next = text.find('\n', line);
        if (next == std::string::npos)
            next = text.size();
        if (text.compare(line, key.size(), key) == 0) {
            size_t at = line + key.size();
            while (at < next && text[at] == ' ')
                ++at;
            if (at < next && text[at] == '=') {
                ++at;
                while (at < next && text[at] == ' ')
                    ++at;
                return valueAt(text, at);
            }
        }
        line = next + 1;
    }
    return std::nullopt;
}

// The map is filled in the constructor alone, so the pointer stays good as long as the table
// lives.
const std::string* MessageTable::find(std::string_view key) const {
    auto found = values.find(key);
    return found == values.end() ? nullptr : &found->second;
}

std::optional<std::string> MessageTable::findAny(std::string_view key) const {
    // A key over several lines compares across the ends of the table's
    // lines: only the text itself can answer it.
    if (key.find('\n') != std::string_view::npos)
        return findInText(text, key);
    if (const std::string* value = find(key))
        return *value;
    return std::nullopt;
}

std::shared_ptr<const MessageTable> MessageTable::load(const std::string& path) {
    struct Cached {
        timespec modified{};
        off_t size = 0;
        std::shared_ptr<const MessageTable> table;
    };
    static std::mutex lock;
    static std::map<std::string, Cached> cache;

    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        std::lock_guard<std::mutex> guard(lock);
        cache.erase(path);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = cache.find(path);
        if (found != cache.end() && found->second.size == status.st_size &&
            found->second.modified.tv_sec == status.st_mtim.tv_sec &&
            found->second.modified.tv_nsec == status.st_mtim.tv_nsec)
            return found->second.table;
    }
    // Read and parsed outside the lock; a thread that races here parses the
    // same file once more and either result is right.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return nullptr;
    auto table = std::make_shared<const MessageTable>(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    std::lock_guard<std::mutex> guard(lock);
    // The status was taken before the file was read. If the file changes in between, the entry
    // carries the old time and size, so the next call sees a difference and reads again. Callers
    // that hold the replaced table keep it alive.
    cache[path] = Cached{status.st_mtim, status.st_size, table};
    return table;
}
