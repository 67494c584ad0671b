// The makers' values shown on the about page and in the page variables,
// and the home addresses of the tools the daemon runs. A build may replace
// the makers' values with -D definitions.
#pragma once

#ifndef DRAVNEL_AUTHOR
#define DRAVNEL_AUTHOR "the Dravnel developers"
#endif
#ifndef DRAVNEL_AUTHOR_HOME
#define DRAVNEL_AUTHOR_HOME "https://dravnel.org/team/"
#endif
#ifndef DRAVNEL_PROJECT_HOME
#define DRAVNEL_PROJECT_HOME "https://dravnel.org"
#endif

namespace product {
inline constexpr const char* kAuthor = DRAVNEL_AUTHOR;
inline constexpr const char* kAuthorHome = DRAVNEL_AUTHOR_HOME;
// No trailing "/": request paths are appended to it.
inline constexpr const char* kProjectHome = DRAVNEL_PROJECT_HOME;
inline constexpr const char* kMakersNotice = "Written and maintained by";

inline constexpr const char* kCdrecordHome = "https://codeberg.org/schilytools/schilytools";
inline constexpr const char* kDvdToolsHome = "http://fy.chalmers.se/~appro/linux/DVD+RW/";
inline constexpr const char* kMpg123Home = "https://www.mpg123.de/";
inline constexpr const char* kOgg123Home = "https://xiph.org/vorbis/";
inline constexpr const char* kSoxHome = "https://sox.sourceforge.net/";
}  // namespace product
