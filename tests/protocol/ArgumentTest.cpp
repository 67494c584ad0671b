// Command arguments as the commands get them: decoding by protocol level,
// the path check, and user identities turned into path components.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "protocol/Connection.h"
#include "protocol/NameRules.h"
#include "protocol/TimeText.h"
#include "support/ExceptionCapture.h"

using testsupport::thrownMessage;

namespace {

// One word as a client sends it, the protocol level and character set it is decoded under, and the
// text expected from it.
struct DecodeCase {
    int level;
    bool utf8;
    std::string word;
    std::string decoded;
};

class DecodeArgument : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeArgument, DecodesInPlace) {
    const DecodeCase& c = GetParam();
    // Decoding writes into its argument, so it works on a copy; the parameter is const and shared.
    std::string buffer = c.word;
    NameRules::decodeArgument(buffer.data(), c.level, c.utf8);
    // The buffer keeps its old length while the text shrinks: "My%20File" has 9 characters, "My
    // File" 7. Going through c_str() compares only up to the new terminator.
    EXPECT_EQ(std::string(buffer.c_str()), c.decoded)
        << "level " << c.level << (c.utf8 ? " utf8 " : " ") << c.word;
}

// A broken escape becomes one "_" and takes the next character with it, while the rest stays
// plain: "%u12" loses "%u1" and gives "_2", and "100%%41" gives "100_41". A "%" with nothing
// behind it just disappears. Without UTF-8, a code above one byte, such as "%u20AC", becomes "_"
// as well.
INSTANTIATE_TEST_SUITE_P(
    Levels, DecodeArgument,
    ::testing::Values(
        // Below level 4: backslash escapes, "\_" is a blank, "%" is plain.
        DecodeCase{3, false, "My\\_File", "My File"}, DecodeCase{1, false, "a\\\\b", "a\\b"},
        DecodeCase{3, false, "\\x\\y", "xy"}, DecodeCase{3, false, "end\\", "end"},
        DecodeCase{3, true, "My%20File", "My%20File"},
        // Level 4 and above: "%" and two hex digits, "%u" and four.
        DecodeCase{4, false, "My%20File", "My File"}, DecodeCase{6, false, "%4a%4B", "JK"},
        DecodeCase{4, false, "a\\_b", "a\\_b"}, DecodeCase{4, true, "caf%u00E9", "caf\xC3\xA9"},
        DecodeCase{4, false, "caf%u00E9", "caf\xE9"}, DecodeCase{4, true, "%e9", "\xC3\xA9"},
        DecodeCase{4, false, "%e9", "\xE9"}, DecodeCase{4, true, "%u20AC", "\xE2\x82\xAC"},
        DecodeCase{4, true, "%u07FF", "\xDF\xBF"}, DecodeCase{4, false, "%u20AC", "_"},
        DecodeCase{4, false, "%u0041", "A"},
        // A zero, digits that are not hexadecimal, and a "%" at the end.
        DecodeCase{4, false, "%00", "_"}, DecodeCase{4, false, "%u0000x", "_x"},
        DecodeCase{4, false, "%zz", "_z"}, DecodeCase{4, true, "a%g1b", "a_1b"},
        DecodeCase{4, false, "%u00zz", "_0zz"}, DecodeCase{4, false, "%u12", "_2"},
        DecodeCase{4, false, "abc%", "abc"}, DecodeCase{4, false, "%u", "_"},
        DecodeCase{4, false, "%2", "_"}, DecodeCase{4, false, "100%%41", "100_41"}));

// Only a component that is exactly ".." counts. "..b", "b..", "..." and "." pass, as do empty
// paths and empty components.
TEST(CheckFileName, RefusesOnlyParentComponents) {
    for (const char* path : {"a/..b/c", "/x/./y", "..a/b", "a//b", "...", "", "/", "b..", "./a"}) {
        EXPECT_EQ(thrownMessage([&] { NameRules::checkFileName(path); }), "<no exception>") << path;
    }
    // The parent component is found at the start, in the middle, at the end and between doubled
    // slashes; the message is the same even for a bare "..".
    for (const char* path : {"a/../b", "..", "x/..", "//..//", "/../etc", "a/b/../../.."}) {
        EXPECT_EQ(thrownMessage([&] { NameRules::checkFileName(path); }), "file name contains /../")
            << path;
    }
}

// Each slash becomes "_", which leaves a single component. Dots are replaced only where the whole
// identity is "." or "..", so "../../etc" keeps its dots as ".._.._etc" and "..." stays as it is.
TEST(PathComponent, NoIdentityLeavesItsDirectory) {
    const struct {
        const char* identity;
        const char* component;
    } cases[] = {
        {"Linux-joe", "Linux-joe"},
        {"Linux-1234-joe", "Linux-1234-joe"},
        {"../../etc", ".._.._etc"},
        {"a/b", "a_b"},
        {"..", "__"},
        {".", "_"},
        {"...", "..."},
        {"/", "_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NameRules::pathComponent(c.identity), c.component) << c.identity;
}

TEST(TimeText, LayoutsOfTheLogAndTheFileNames) {
    const char* saved = getenv("TZ");
    // Copied before setenv, which may invalidate the text getenv returned. Afterwards the old
    // pointer serves only to tell whether TZ was set.
    const std::string savedZone = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(timetext::dateTime(when), "20231114 22:13:20");
    EXPECT_EQ(timetext::compact(when), "20231114221320");
    EXPECT_EQ(timetext::minutes(when), "2023-11-14 22:13");
    // An unset TZ means the system's zone and an empty one does not, so the variable is removed
    // again if it was absent.
    if (saved)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ToolLogName, UserDirectoryStartTimeAndRunNumber) {
    const time_t start = 1700000000;
    // Built with the same function because the stamp depends on the local time zone, which this
    // test leaves alone.
    const std::string stamp = timetext::compact(start);
    ASSERT_EQ(stamp.size(), 14u);
    // The run number is padded to three digits but not cut: 7 gives ".007" and 1000 gives ".1000".
    // The identity is made into a single component first.
    EXPECT_EQ(NameRules::toolLogName("/var/log/Dravnel", "Linux-joe", start, 7),
              "/var/log/Dravnel/Linux-joe/" + stamp + ".007");
    EXPECT_EQ(NameRules::toolLogName("/logs", "x/../..", start, 1000),
              "/logs/x_.._../" + stamp + ".1000");
}

}  // namespace
