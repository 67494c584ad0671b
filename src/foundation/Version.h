// Product name, edition and version as shown in the usage text, the log
// banner, the protocol greeting and the web pages. The version number comes
// from the build (the project version in CMakeLists.txt).
#pragma once

#ifndef DRAVNEL_VERSION
#error "DRAVNEL_VERSION is set by the build"
#endif

namespace version {
inline constexpr const char* kName = "Dravnel";
inline constexpr const char* kEdition = " Elite";
inline constexpr const char* kNumber = DRAVNEL_VERSION;
}  // namespace version
