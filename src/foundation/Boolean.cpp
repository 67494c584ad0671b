/*
 * Boxes a bool as an Object and parses the words that stand for one in a configuration.
 */
#include "foundation/Boolean.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "foundation/Exception.h"
#include "foundation/String.h"

bool Boolean::instanceOf(const char* className) const {
    return className && (strcmp(className, "Boolean") == 0 || strcmp(className, "Object") == 0);
}

String* Boolean::toString() const {
    return new String(value ? "true" : "false");
}

bool Boolean::parseBoolean(const char* text) {
    if (!text)
        throw new Exception("invalid boolean");
    std::string word(text);
    const size_t first = word.find_first_not_of(" \t");
    if (first == std::string::npos)
        throw new Exception("invalid boolean");
    // A first non-blank was found, so a last one exists too and the length is at least 1: in "
    // \ton " they are at 2 and 3, which leaves the two characters "on".
    word = word.substr(first, word.find_last_not_of(" \t") - first + 1);
    for (const char* yes : {"1", "on", "true"})
        if (strcasecmp(word.c_str(), yes) == 0)
            return true;
    for (const char* no : {"0", "off", "false"})
        if (strcasecmp(word.c_str(), no) == 0)
            return false;
    throw new Exception("invalid boolean");
}
