/*
 * Reads configuration numbers and single hex digits from text, and gives Integer objects their
 * class-name test and their text form.
 */
#include "foundation/Integer.h"

#include <cstdint>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/String.h"

bool Integer::instanceOf(const char* className) const {
    return className && (strcmp(className, "Integer") == 0 || strcmp(className, "Object") == 0);
}

String* Integer::toString() const {
    return String::valueOf(value);
}

// Null, empty text and a lone "-" give 0. A switch word is known by its first two letters and
// returns at once, so a sign before it has no effect: "-on" gives 1.
int Integer::parseInt(const char* text) {
    if (!text)
        return 0;
    const char* p = text;
    while (*p == ' ')
        ++p;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // Unsigned arithmetic: the value wraps in 32 bits like the configuration
    // files have always been read, without undefined overflow.
    uint32_t value = 0;
    for (; *p; ++p) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10u + static_cast<uint32_t>(*p - '0');
        } else if (*p == 'o' && p[1] == 'f') {
            return 0;
        } else if (*p == 'o' && p[1] == 'n') {
            return 1;
        } else {
            throw new Exception("invalid integer <%s>", text);
        }
    }
    // Negating while still unsigned lets "-2147483648" through without signed overflow.
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

int Integer::hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
