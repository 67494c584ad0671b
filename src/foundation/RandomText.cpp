#include "foundation/RandomText.h"

#include <sys/random.h>

#include <algorithm>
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

std::string RandomText::hex(size_t bytes, const char* failure) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    while (text.size() < bytes * 2) {
        unsigned char block[32];
        const size_t wanted = std::min(sizeof block, bytes - text.size() / 2);
        ssize_t got = getrandom(block, wanted, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw new Exception("%s", failure);
        for (ssize_t i = 0; i < got; ++i) {
            text += kDigits[block[i] >> 4];
            text += kDigits[block[i] & 0x0F];
        }
        explicit_bzero(block, sizeof block);
    }
    return text;
}
