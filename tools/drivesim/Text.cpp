/*
 * Formats, splits, converts and parses strings without keeping state between calls. The parsers
 * report unusable text as an empty optional instead of throwing, so callers choose their own
 * fallback.
 */
#include "Text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace drivesim {

std::string strf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It uses up its argument list, hence the copy, which leaves
    // args fresh for the second pass. A negative length, a formatting error, gives an empty
    // string.
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string result(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(result.data(), result.size() + 1, format, args);
    va_end(args);
    return result;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result has at least one element.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            result += separator;
        result += parts[i];
    }
    return result;
}

std::string trim(const std::string& text) {
    size_t start = 0, end = text.size();
    // The cast matters because isspace is undefined for negative char values other than EOF.
    while (start < end && isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(start, end - start);
}

std::string lower(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string upper(const std::string& text) {
    std::string result = text;
    for (char& c : result)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return result;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::optional<int64_t> parseInteger(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    // strtoll stops at the first character it can't use, so "12x" is refused here. Leading blanks
    // and a sign are accepted, and a number out of range comes back clamped.
    if (!end || *end != '\0')
        return std::nullopt;
    return value;
}

std::optional<double> parseNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    double value = strtod(text.c_str(), &end);
    if (!end || *end != '\0')
        return std::nullopt;
    return value;
}

std::optional<int64_t> parseSize(const std::string& text, int64_t sectorSize) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    // An end that has not moved means there were no digits, as in "k".
    if (end == text.c_str() || value < 0)
        return std::nullopt;
    // The unit is all that follows the digits, in either case: "4M" gives 4194304 and "10s" with
    // 2048-byte sectors 20480. "4 m" is refused, since the blank counts as part of the unit.
    std::string unit = lower(end);
    if (unit.empty() || unit == "b")
        return value;
    if (unit == "s")
        return value * sectorSize;
    if (unit == "k")
        return value * 1024;
    if (unit == "m")
        return value * 1024 * 1024;
    if (unit == "g")
        return value * 1024 * 1024 * 1024;
    return std::nullopt;
}

std::string fixedWidth(const std::string& text, size_t width) {
    std::string result = text.substr(0, width);
    result.resize(width, ' ');
    return result;
}

// A path ending in "/" gives an empty string.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace drivesim
