/*
 * Feeds version banners of growisofs, mkisofs and three audio players to the parsers in
 * ToolVersions and compares what they read. The tests walk tables of literal lines, and several
 * also read recorded program output through fixtureLines, so both odd spellings and real banners
 * are covered. Most checks add the offending line to the failure message, because a table loop
 * alone would not show which case failed. The last test passes whole outputs instead of single
 * lines, to find the program that hides behind another one's name.
 */
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "config/ToolVersions.h"

using discoverytest::fixtureLines;
using Growisofs = ToolVersions::Growisofs;

namespace {

TEST(GrowisofsVersion, AcceptsFrom510On) {
    struct {
        const char* line;
        Growisofs::Verdict verdict;
        int major, minor;
        const char* text;
    } cases[] = {
        {"* growisofs by <appro@fy.chalmers.se>, version 5.21,", Growisofs::Usable, 5, 21, "5.21"},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.9,", Growisofs::TooOld, 5, 9, "5.9"},
        {"* growisofs by <appro@fy.chalmers.se>, version 6.1,", Growisofs::Usable, 6, 1, "6.1"},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.10,", Growisofs::Usable, 5, 10, "5.10"},
        {"* growisofs by <appro@fy.chalmers.se>, version 4.99,", Growisofs::TooOld, 4, 99, "4.99"},
        {"* growisofs by <appro@fy.chalmers.se>, version 7.0.1,", Growisofs::Usable, 7, 0, "7.0.1"},
        {"* /usr/bin/growisofs by <appro@fy.chalmers.se>, version 7.1,", Growisofs::Usable, 7, 1,
         "7.1"},
        {"growisofs 5.9", Growisofs::TooOld, 5, 9, "5.9"},
        {"growisofs 6.0, built by hand", Growisofs::Usable, 6, 0, "6.0"},
        // No number where the version belongs.
        {"* growisofs by <appro@fy.chalmers.se>, version unknown,", Growisofs::Unexpected, 0, 0,
         ""},
        {"growisofs 7", Growisofs::Unexpected, 7, 0, ""},
        {"growisofs: command not found", Growisofs::Unexpected, 0, 0, ""},
        {"  front-ending to mkisofs: mkisofs 2.01-unofficial-iconv", Growisofs::Unexpected, 0, 0,
         ""},
    };
    for (const auto& c : cases) {
        Growisofs parsed = ToolVersions::parseGrowisofsLine(c.line);
        EXPECT_EQ(parsed.verdict, c.verdict) << c.line;
        EXPECT_EQ(parsed.major, c.major) << c.line;
        // An Unexpected line promises nothing about minor and text, so they are not compared.
        // Major still is: "growisofs 7" gives 7 although the missing minor makes the line
        // Unexpected.
        if (c.verdict != Growisofs::Unexpected) {
            EXPECT_EQ(parsed.minor, c.minor) << c.line;
            EXPECT_EQ(parsed.text, c.text) << c.line;
        }
    }
}

TEST(GrowisofsVersion, RecordedBannersAreAllUsable) {
    int banners = 0;
    for (const std::string& line : fixtureLines("growisofs/real-version-banners.txt")) {
        // The recording holds other lines too, which would rightly be judged Unexpected.
        if (line.find("growisofs by") == std::string::npos)
            continue;
        ++banners;
        EXPECT_EQ(ToolVersions::parseGrowisofsLine(line.c_str()).verdict, Growisofs::Usable)
            << line;
    }
    // Without this count the loop would also pass if the fixture held no banner at all. Adding a
    // banner to the recording means raising the number.
    EXPECT_EQ(banners, 6);
    auto debian = fixtureLines("growisofs/real-version-debian-7.1.txt");
    // The banner has to be the first line of this fixture; at(0) throws on an empty one instead of
    // reading past the end.
    EXPECT_EQ(ToolVersions::parseGrowisofsLine(debian.at(0).c_str()).text, "7.1");
}

// The result is the program name and its version joined by one space, whatever stood between them:
// "mkisofs\t2.0" becomes "mkisofs 2.0". Anything after the second word is dropped. A "UTF-8"
// inside the version word stays in the text and also sets withUtf8.
TEST(MkisofsVersion, TakesTwoWordsAndTheUtf8Mark) {
    struct {
        const char* line;
        const char* text;
        bool utf8;
    } cases[] = {
        {"genisoimage 1.1.11 (Linux)", "genisoimage 1.1.11", false},
        {"mkisofs 2.01.01a33 (i686-pc-linux-gnu) Copyright (C) 1993-1997 Eric Youngdale",
         "mkisofs 2.01.01a33", false},
        {"mkisofs 2.01-UTF-8 (i686-pc-linux-gnu)", "mkisofs 2.01-UTF-8", true},
        {"mkisofs\t2.0", "mkisofs 2.0", false},
    };
    for (const auto& c : cases) {
        auto parsed = ToolVersions::parseMkisofsLine(c.line);
        // Has to stop the test on failure, since the next lines dereference the result.
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(parsed->text, c.text);
        EXPECT_EQ(parsed->withUtf8, c.utf8);
    }
    // A name without a version word gives no result, not a half-filled one.
    EXPECT_FALSE(ToolVersions::parseMkisofsLine("mkisofs"));
    EXPECT_TRUE(ToolVersions::isMkisofsrcWarning("Warning: creating filesystem ... .mkisofsrc"));
    EXPECT_EQ(ToolVersions::parseMkisofsLine(
                  fixtureLines("mkisofs/real-version-genisoimage-1.1.11.txt").at(0).c_str())
                  ->text,
              "genisoimage 1.1.11");
}

// The version text a whole recorded output gives, the last match winning.
template <class Parser>
std::string versionOf(const std::string& fixture, Parser parser) {
    // A visible marker, so that an output without any version line fails the comparison with a
    // readable value instead of an empty string.
    std::string version = "<none>";
    // Lines the parser rejects leave an earlier match in place.
    for (const std::string& line : fixtureLines(fixture)) {
        if (auto found = parser(line.c_str()))
            version = *found;
    }
    return version;
}

// What counts as the version differs by tool. For ogg123 it is the text after the program name, up
// to a colon if there is one, so "from vorbis-tools" belongs to it. For sox the number stands
// alone, without the "v" of "SoX v14.4.2", and a line with nothing before the colon is refused.
TEST(AudioToolVersions, ReadTheVersionLines) {
    struct {
        const char* line;
        // A plain function pointer lets the three parsers share one table and one loop; a parser
        // with another signature would not fit here.
        std::optional<std::string> (*parser)(const char*);
        std::optional<std::string> version;
    } cases[] = {
        {"Version 0.59r (1999/Jun/15). Written and copyrights by Michael Hipp.",
         ToolVersions::mpg123Version, "0.59r"},
        {"\tversion 1.31.2; written and copyright by Michael Hipp and others",
         ToolVersions::mpg123Version, "1.31.2"},
        {"usage: mpg123 [option(s)] [file(s) | URL(s) | -]", ToolVersions::mpg123Version,
         std::nullopt},
        {"ogg123 from vorbis-tools 1.0.1", ToolVersions::ogg123Version, "from vorbis-tools 1.0.1"},
        {"ogg123 from vorbis-tools 1.0rc3: built by hand", ToolVersions::ogg123Version,
         "from vorbis-tools 1.0rc3"},
        {"ogg123", ToolVersions::ogg123Version, std::nullopt},
        {"sox: Version 12.17.4", ToolVersions::soxVersion, "12.17.4"},
        {"/usr/bin/sox:      SoX v14.4.2", ToolVersions::soxVersion, "14.4.2"},
        {"Usage summary: [gopts] [[fopts] infile]...", ToolVersions::soxVersion, std::nullopt},
        {": Version 1", ToolVersions::soxVersion, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.parser(c.line), c.version) << c.line;

    EXPECT_EQ(versionOf("mpg123/real-longhelp-1.31.2.txt", ToolVersions::mpg123Version), "1.31.2");
    EXPECT_EQ(versionOf("ogg123/real-version-1.4.2.txt", ToolVersions::ogg123Version),
              "from vorbis-tools 1.4.2");
    EXPECT_EQ(versionOf("sox/real-help-14.4.2.txt", ToolVersions::soxVersion), "14.4.2");
}

}  // namespace

namespace {

// Banners of real runs: genisoimage 1.1.11 started as mkisofs (this
// machine's Debian 12), wodim 1.1.2 and 1.1.11 "-version"
// (real-output/cdrecord-wodim-version.txt and Debian 12), and banners that
// name their program themselves.
TEST(RealProgram, NamesTheProgramBehindACompatibilityBanner) {
    // The real name may stand on a later line or follow the colon on the same one, and it is cut
    // after the version, so "(Linux)" is lost. A compatibility banner with nothing after it gives
    // no result, like a banner that names its own program.
    const struct {
        std::vector<std::string> lines;
        const char* real;  // nullptr: no compatibility banner
    } cases[] = {
        {{"mkisofs 2.01 is not what you see here. This line is only a fake for too clever",
          "GUIs and other frontend applications. In fact, this program is:",
          "genisoimage 1.1.11 (Linux)"},
         "genisoimage 1.1.11"},
        {{"mkisofs 2.01 is not what you see here. In fact, this program is: genisoimage 1.1.9"},
         "genisoimage 1.1.9"},
        {{"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ",
          "Wodim 1.1.2", "Copyright (C) 2006 Cdrkit suite contributors"},
         "Wodim 1.1.2"},
        {{"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ",
          "Wodim 1.1.11"},
         "Wodim 1.1.11"},
        {{"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd"},
         nullptr},
        {{"genisoimage 1.1.11 (Linux)"}, nullptr},
        {{"mkisofs 2.01.01a33 (i686-pc-linux-gnu)"}, nullptr},
        {{"Cdrecord-Clone 2.01 (i686-suse-linux) Copyright (C) 1995-2004 Joerg Schilling"},
         nullptr},
        {{}, nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> real = ToolVersions::realProgram(c.lines);
        // The table includes an empty output, and front() on an empty vector is undefined.
        const std::string first = c.lines.empty() ? "" : c.lines.front();
        if (c.real) {
            EXPECT_EQ(real.value_or("<none>"), c.real) << first;
        } else {
            EXPECT_FALSE(real.has_value()) << first << " -> " << real.value_or("");
        }
    }
}

}  // namespace
