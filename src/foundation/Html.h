// Escaping of outside texts (from requests, clients, files, error messages)
// for the places a page or a JSON document puts them.
#pragma once

#include <string>

class Html {
public:
    // For HTML text and attribute values: "&", "<", ">", double and single
    // quotes as character references, and "@" too, so that an inserted text
    // never forms a page variable (@CONFIGDIR@) that a later step expands.
    static std::string escape(const std::string& text);
    // For one part of a URL (a host, a file name in a link): every byte but
    // letters, digits and "-._~" percent-encoded. The result needs no
    // further escaping inside an attribute.
    static std::string urlPart(const std::string& text);
    // A serialized JSON document with "<", ">" and "&" written as \u escapes,
    // so it can be embedded in a page; in JSON text these characters occur
    // inside strings only.
    static std::string safeForPages(const std::string& json);
};
