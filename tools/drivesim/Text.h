// Small text helpers shared by the simulator's personalities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drivesim {

// printf-style formatting into a std::string.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::vector<std::string> split(const std::string& text, char separator);
std::string join(const std::vector<std::string>& parts, const std::string& separator);
std::string trim(const std::string& text);
std::string lower(const std::string& text);
std::string upper(const std::string& text);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// A whole decimal number, or nothing when the text is not one.
std::optional<int64_t> parseInteger(const std::string& text);
// A decimal number of any sign with an optional fraction.
std::optional<double> parseNumber(const std::string& text);

// cdrecord's size syntax: a number with an optional unit, "s" (sectors of
// `sectorSize` bytes), "k", "m", "g" or "b"; without a unit, bytes.
std::optional<int64_t> parseSize(const std::string& text, int64_t sectorSize = 2048);

// Text padded with blanks (or cut) to exactly `width` characters.
std::string fixedWidth(const std::string& text, size_t width);

// The basename of a path.
std::string baseName(const std::string& path);

}  // namespace drivesim
