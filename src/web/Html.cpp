/*
 * Turns outside text into a form that can stand in an HTML page or a JSON document, going byte by
 * byte and copying bytes from 0x80 up unchanged, so that UTF-8 sequences stay whole.
 */
#include "web/Html.h"

#include <cstdio>

std::string Html::escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string Html::jsonString(const std::string& text) {
    std::string quoted = "\"";
    // Unsigned, because as a negative char a UTF-8 byte would pass the test for control characters
    // below.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}
