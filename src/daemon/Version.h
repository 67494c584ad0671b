// Product name, edition and version as shown in the usage text, the log
// banner and the protocol greeting.
#pragma once

namespace version {
inline constexpr const char* kName = "Dravnel";
inline constexpr const char* kEdition = " Elite";
inline constexpr const char* kNumber = "2.6.92n";
}  // namespace version
