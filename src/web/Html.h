// Escaping of outside texts (from clients, from files) for HTML pages and
// JSON documents.
#pragma once

#include <string>

class Html {
public:
    // "&", "<", ">", double and single quotes as character references.
    static std::string escape(const std::string& text);
    // The text as a JSON string literal, quotes included.
    static std::string jsonString(const std::string& text);
};
