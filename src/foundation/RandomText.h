// Random texts from the operating system's secure source, for passwords the
// daemon makes itself.
#pragma once

#include <cstddef>
#include <string>

class RandomText {
public:
    // `count` capital letters, each drawn uniformly. Throws `failure` as the
    // Exception's message when the random source fails.
    static std::string capitalLetters(size_t count, const char* failure);
    // `bytes` random bytes written as 2 * bytes lower-case hex digits.
    // Throws `failure` as capitalLetters does.
    static std::string hex(size_t bytes, const char* failure);
};
