/*
 * Draws random bytes in blocks of 32 and turns the usable ones into letters until the requested
 * length is reached.
 */
#include "foundation/RandomText.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "foundation/Exception.h"

std::string RandomText::capitalLetters(size_t count, const char* failure) {
    std::string text;
    while (text.size() < count) {
        unsigned char bytes[32];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw new Exception("%s", failure);
        // Only bytes below 234 (9 times 26), so every letter is equally likely.
        for (ssize_t i = 0; i < got && text.size() < count; ++i) {
            if (bytes[i] < 234)
                text += static_cast<char>('A' + bytes[i] % 26);
        }
        // The letters can be worked out from these bytes; a plain memset here could be optimized
        // away.
        explicit_bzero(bytes, sizeof bytes);
    }
    return text;
}
