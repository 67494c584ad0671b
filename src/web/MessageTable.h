// One message file of the web document directory ("messages",
// "messages_de", ...), parsed once: its lines "key = value" (a value goes on
// over lines ending in a backslash), looked up by key as translation reads
// them, the first line that matches winning. Tables are kept per path and
// read again only when their file's modification time or size changes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class MessageTable {
public:
    // The table of the file at `path`, from the cache while the file is
    // unchanged; null when there is no readable file. Safe from any thread.
    static std::shared_ptr<const MessageTable> load(const std::string& path);

    explicit MessageTable(std::string text);

    // The value of the first line that starts with `key` followed by
    // spaces and "="; null when no line does.
    const std::string* find(std::string_view key) const;
    // The same for a key that may run over several lines (whose compare
    // crosses the ends of the table's lines); a copy.
    std::optional<std::string> findAny(std::string_view key) const;

    // The value starting at `at` in `text`: to the end of its line, joined
    // with the next line while a line ends in a backslash.
    static std::string valueAt(const std::string& text, size_t at);

    // The same lookup straight in the text of a table, line by line.
    static std::optional<std::string> findInText(const std::string& text, std::string_view key);

private:
    std::string text;
    // Looked up by a view of the page, without a copy of the key.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    // Every key some line answers, with the value of the first such line.
    std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> values;
};
