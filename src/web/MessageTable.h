// One message file of the web document directory ("messages",
// "messages_de", ...), parsed once: its lines "key = value" (a value goes on
// over lines ending in a backslash), looked up by key as translation reads
// them, the first line that matches winning. Tables are kept per path and
// read again only when their file's modification time or size changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class MessageTable {
public:
    // The table of the file at `path`, from the cache while the file is
    // unchanged; null when there is no readable file. Safe from any thread.
    static std::shared_ptr<const MessageTable> load(const std::string& path);

    explicit MessageTable(std::string text);

    // The value of the first line that starts with `key` followed by
    // spaces and "="; nothing when no line does.
    std::optional<std::string> find(const std::string& key) const;

    // The value starting at `at` in `text`: to the end of its line, joined
    // with the next line while a line ends in a backslash.
    static std::string valueAt(const std::string& text, size_t at);

    // The same lookup straight in the text of a table, line by line.
    static std::optional<std::string> findInText(const std::string& text, const std::string& key);

private:
    std::string text;
    // Every key some line answers, with the value of the first such line.
    std::unordered_map<std::string, std::string> values;
};
