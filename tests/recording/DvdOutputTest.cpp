// The DVD tools' lines as the daemon reads them: growisofs progress in every
// version's form, the multisession base, extents written, error lines and
// the exit status; dvd+rw-format's percentage; dvd+rw-mediainfo's medium
// type and blank flag; the supported-media list, disc keys and the writer
// state texts.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/WriterInfo.h"
#include "foundation/Exception.h"
#include "protocol/WriterStatus.h"
#include "recording/DVDplusRW.h"
#include "recording/DvdToolsOutput.h"
#include "recording/GrowisofsOutput.h"
#include "recording/ServerElite.h"
#include "support/ExceptionCapture.h"
#include "support/LogCapture.h"

using Hints = std::vector<std::string>;

namespace {

// The HINT lines the hints become, as the client reads them.
Hints shown(const std::vector<GrowisofsOutput::Hint>& hints) {
    Hints lines;
    for (const GrowisofsOutput::Hint& hint : hints) {
        if (!hint.percent) {
            lines.push_back(hint.text);
            continue;
        }
        char text[64];
        if (hint.wholePercent)
            snprintf(text, sizeof text, "percentDone %d", static_cast<int>(*hint.percent));
        else
            snprintf(text, sizeof text, "percentDone %f", *hint.percent);
        lines.push_back(text);
    }
    return lines;
}

// One growisofs line, given to a new GrowisofsOutput, with everything it should cause. The name
// becomes part of the test's name.
struct GrowisofsCase {
    const char* name;
    const char* line;
    Hints hints;
    // Empty when the line says nothing about progress, which differs from 0: the lead-out line
    // does report 0.
    std::optional<int> percent;
    int blocksRemaining;  // after the line, from 0
};

class GrowisofsLine : public ::testing::TestWithParam<GrowisofsCase> {};

TEST_P(GrowisofsLine, GivesItsHintsPercentAndBlocks) {
    const GrowisofsCase& c = GetParam();
    GrowisofsOutput output("/dev/sr0");
    GrowisofsOutput::Effects effects = output.examine(c.line);
    EXPECT_EQ(shown(effects.hints), c.hints);
    EXPECT_EQ(effects.percentDone, c.percent);
    EXPECT_EQ(output.blocksRemaining, c.blocksRemaining);
    EXPECT_TRUE(output.errorText.empty());
}

// Byte progress is cut to whole percents, so 0.7 gives 0 and 49.5 gives 49 in the hint too, while
// the image builder's 5.23 keeps its fraction in the hint and loses it only in percentDone. For
// extents the KByte hint is twice the count, 12345 * 2 = 24690, since an extent here is one 2 KB
// sector.
INSTANTIATE_TEST_SUITE_P(
    Lines, GrowisofsLine,
    ::testing::Values(
        GrowisofsCase{
            "Progress5x", " 2350186496/4700372992 ( 50.0%)", {"percentDone 50.000000"}, 50, 0},
        GrowisofsCase{"Progress7xWithBuffers",
                      "  26476544/3631452160 ( 0.7%) @4.0x, remaining 13:36 RBU 100.0% UBU   7.0%",
                      {"percentDone 0.000000"},
                      0,
                      GrowisofsOutput::kDvdSectors - 1773170},
        GrowisofsCase{"ProgressWithoutPadding",
                      "801505280/1619443712 (49.5%) @8.9x, remaining 2:42 RBU 100.0% UBU  86.2%",
                      {"percentDone 49.000000"},
                      49,
                      GrowisofsOutput::kDvdSectors - 790744},
        GrowisofsCase{"TotalBelow1024Ignored", " 100/1000 ( 10.0%)", {}, std::nullopt, 0},
        GrowisofsCase{"ExtentsWritten",
                      "12345 extents written (24 MB)",
                      {"percentDone 100", "KByte 24690"},
                      std::nullopt,
                      GrowisofsOutput::kDvdSectors - 12345},
        GrowisofsCase{"BuilderPercent",
                      " 5.23% done, estimate finish Sat Jan  1 00:00:00 2005",
                      {"percentDone 5.230000"},
                      5,
                      0},
        GrowisofsCase{"LeadOut", "/dev/sr0: writing lead-out", {"fixating"}, 0, 0},
        GrowisofsCase{"ClosingSession", "/dev/sr0: closing session", {"fixating"}, 0, 0},
        GrowisofsCase{
            "Speed", "/dev/sr0: \"Current Write Speed\" is 8.2x1352KBps.", {}, std::nullopt, 0},
        GrowisofsCase{"BuiltinDd",
                      "builtin_dd: 2250192*2KB out @ average 2.4x1385KBps",
                      {},
                      std::nullopt,
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GrowisofsOutputTest, MultisessionBaseMakesTheNextPercentZero) {
    LogCapture log(5);
    GrowisofsOutput output("/dev/sr0");
    output.examine(
        "Executing 'genisoimage -C 16,173424 -M /dev/fd/3 -R -J foobar | builtin_dd of=/dev/dvd "
        "obs=32k seek=46111'");
    EXPECT_EQ(output.blocksCurrent, 2121680);
    EXPECT_NE(log.text().find("338 MB already in use"), std::string::npos);
    GrowisofsOutput::Effects first = output.examine(" 5.23% done, estimate finish");
    EXPECT_EQ(shown(first.hints), Hints{"percentDone 0.000000"});
    EXPECT_EQ(first.percentDone, 0);
    GrowisofsOutput::Effects later = output.examine(" 52.61% done, estimate finish");
    ASSERT_TRUE(later.percentDone);
    EXPECT_EQ(*later.percentDone, 49);  // (52.61 - 5.23) / (100 - 5.23)
}

// Both effects stay in the output object after examine returns, whereas fixating is reported only
// in the effects of the line itself.
TEST(GrowisofsOutputTest, LeadOutLengthensTheTimeoutAndReloadIsNoted) {
    GrowisofsOutput output("/dev/sr0");
    EXPECT_EQ(output.timeoutSeconds, 120);
    GrowisofsOutput::Effects effects = output.examine("/dev/sr0: writing lead-out");
    EXPECT_TRUE(effects.fixating);
    // The longer limit has to be in place as soon as the lead-out begins, because growisofs can be
    // silent for minutes while the drive finishes the disc.
    EXPECT_EQ(output.timeoutSeconds, 300);
    EXPECT_FALSE(output.trayReloaded);
    output.examine("/dev/sr0: reloading tray");
    EXPECT_TRUE(output.trayReloaded);
}

struct FailureCase {
    const char* name;
    std::vector<const char*> lines;
    int result;
    const char* raised;   // from a line; null when none
    const char* failure;  // from the result; empty when none
    GrowisofsOutput::Failure cause = GrowisofsOutput::Failure::None;
};

class GrowisofsFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GrowisofsFailure, IsRaisedByTheLineOrTheResult) {
    const FailureCase& c = GetParam();
    GrowisofsOutput output("/dev/sr0");
    std::string raised;
    for (const char* line : c.lines) {
        output.examine(line);
        if (output.stopRequested()) {
            raised = output.failureMessage(c.result);
            break;
        }
    }
    EXPECT_EQ(raised, c.raised ? c.raised : "");
    EXPECT_EQ(output.failure(), c.cause);
    if (!c.raised) {
        EXPECT_EQ(output.resultFailure(c.result), c.failure);
        EXPECT_EQ(output.failureMessage(c.result), c.failure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GrowisofsFailure,
    ::testing::Values(
        FailureCase{"NoMedia", {":-( no media"}, 1, nullptr, "growisofs [no media]"},
        FailureCase{"NoMediaOtherStatus", {":-( no media"}, 150, nullptr, "growisofs [no media]"},
        FailureCase{"ExitOneAlone", {"Executing 'builtin_dd'"}, 1, nullptr, "growisofs failed"},
        FailureCase{"OtherStatusAlone", {}, 5, nullptr, ""},
        FailureCase{"KilledBySignal",
                    {"  1.00% done, estimate finish"},
                    1009,
                    nullptr,
                    "growisofs killed by signal 9"},
        FailureCase{"KilledAfterErrorLine",
                    {":-( write failed: Broken pipe"},
                    1015,
                    nullptr,
                    "growisofs [write failed: Broken pipe]"},
        FailureCase{"Success", {":-( no media"}, 0, nullptr, ""},
        FailureCase{"WriteError",
                    {":-[ WRITE@LBA=2b0h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error",
                     ":-( write failed: Input/output error"},
                    5,
                    nullptr,
                    "growisofs [write failed: Input/output error]"},
        FailureCase{"Fatal", {"FATAL: cannot read"}, 2, nullptr, "growisofs [cannot read]"},
        FailureCase{"UnableToOpen",
                    {":-( unable to open64(\"/dev/hdc\",O_RDONLY): No such device or address"},
                    144,
                    "unable to open /dev/sr0",
                    "",
                    GrowisofsOutput::Failure::UnableToOpen},
        FailureCase{"Aborting",
                    {":-( /dev/sr0: 4 blocks are free, 9 to be written! aborting..."},
                    1,
                    ":-( /dev/sr0: 4 blocks are free, 9 to be written! aborting...",
                    "",
                    GrowisofsOutput::Failure::Aborted},
        FailureCase{"AppendToBlank",
                    {":-( unable to pread64(2) primary volume descriptor: Input/output error",
                     "    you most likely want to use -Z option."},
                    1,
                    "    you most likely want to use -Z option.",
                    "growisofs [unable to pread64(2) primary volume descriptor: Input/output "
                    "error]",
                    GrowisofsOutput::Failure::NeedsNewDisc}),
    [](const auto& info) { return std::string(info.param.name); });

// Every progress line of the real transcripts (growisofs 5.x to 7.1, with and
// without padding, behind a front end's prefix or not) reads as progress.
TEST(GrowisofsOutputTest, RealTranscriptsGiveProgress) {
    const char* const files[] = {"real-write-dvdplusrw-2005.txt", "real-write-dvdr-k3blog.txt",
                                 "real-write-dvdr-dao-k3blog.txt", "real-write-dvdr-stall.txt"};
    for (const char* name : files) {
        std::ifstream in(std::string(DRAVNEL_FIXTURES_DIR) + "/growisofs/" + name);
        ASSERT_TRUE(in) << name;
        int progress = 0, lines = 0;
        GrowisofsOutput output("/dev/dvd");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("# ", 0) == 0 || line.find("/") == std::string::npos ||
                line.find("%)") == std::string::npos)
                continue;
            ++lines;
            if (output.examine(line.c_str()).percentDone)
                ++progress;
        }
        EXPECT_GT(lines, 0) << name;
        EXPECT_EQ(progress, lines) << name;
    }
}

struct FormatCase {
    const char* line;
    bool matches;
    double percent;
};

TEST(DvdToolsOutputTest, FormattingPercent) {
    // The character behind the number varies between a spinner stroke and a percent sign and must
    // not matter. Other lines starting with "* " are refused, even one with a percentage such as
    // blanking.
    const FormatCase cases[] = {{"* formatting 98.6|", true, 98.6},
                                {"* formatting 1.5/", true, 1.5},
                                {"* formatting 100.0%", true, 100.0},
                                {"* 4.7GB DVD+RW media detected.", false, 0},
                                {"* blanking 100.0%", false, 0}};
    for (const FormatCase& c : cases) {
        double percent = -1;
        EXPECT_EQ(DvdToolsOutput::formattingPercent(c.line, percent), c.matches) << c.line;
        if (c.matches) {
            // Decimals such as 98.6 have no exact binary form, hence the tolerance.
            EXPECT_NEAR(percent, c.percent, 0.01) << c.line;
        }
    }
}

// Lines of one dvd+rw-mediainfo run and what is known of the medium after the last of them.
struct MediaInfoCase {
    const char* name;
    std::vector<const char*> lines;
    // Empty when no line names a DVD type; a CD leaves it that way.
    std::optional<std::string> type;
    int blank;
};

class MediaInfoLines : public ::testing::TestWithParam<MediaInfoCase> {};

TEST_P(MediaInfoLines, GiveTypeAndBlankFlag) {
    // One object takes all lines in order, because the blank flag depends on which track state
    // came first.
    DvdToolsOutput::MediaInfo info;
    for (const char* line : GetParam().lines)
        info.line(line);
    EXPECT_EQ(info.mediumType, GetParam().type);
    EXPECT_EQ(info.blank, GetParam().blank);
}

// The type is reduced to its short name: "DVD-R Sequential" becomes "DVD-R" and "DVD+R Double
// Layer" becomes "DVD+R DL". A blank track behind an invisible or complete one does not make the
// disc blank, as the appendable DVD+R shows.
INSTANTIATE_TEST_SUITE_P(
    Lines, MediaInfoLines,
    ::testing::Values(
        MediaInfoCase{"BlankDVDplusRW",
                      {" Mounted Media:         1Ah, DVD+RW", " Disc status:           blank",
                       " Track State:           blank"},
                      "DVD+RW",
                      1},
        MediaInfoCase{"AppendableDVDplusR",
                      {" Mounted Media:         1Bh, DVD+R", " Disc status:           appendable",
                       " Track State:           invisible", " Track State:           blank"},
                      "DVD+R",
                      0},
        MediaInfoCase{"DoubleLayerAsRequested",
                      {" Mounted Media:         2Bh, DVD+R Double Layer"},
                      "DVD+R DL",
                      0},
        MediaInfoCase{"DVDminusR", {" Mounted Media:         11h, DVD-R Sequential"}, "DVD-R", 0},
        MediaInfoCase{"DVDminusRW",
                      {" Mounted Media:         13h, DVD-RW Restricted Overwrite"},
                      "DVD-RW",
                      0},
        MediaInfoCase{"DVDRAM", {" Mounted Media:         12h, DVD-RAM"}, "DVD-RAM", 0},
        MediaInfoCase{"CDLeavesTheType", {" Mounted Media:         9h, CD-R"}, std::nullopt, 0},
        MediaInfoCase{"OnlyFirstTrackStateCounts",
                      {" Track State:           complete", " Track State:           blank"},
                      std::nullopt,
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer supports a medium when its speed for it is not zero. The list covers all writers
// together.
TEST(DVDplusRWTest, SupportedMediaInOrderOfFirstAppearance) {
    WriterTable writers;
    writers.count = 2;
    writers[0].speedDVDplusRW = 4;
    writers[1].speedDVDR = 8;
    // The second writer repeats DVD+RW, which must still be listed once, in the place the first
    // writer gave it.
    writers[1].speedDVDplusRW = 8;
    EXPECT_EQ(DVDplusRW::supportedMedia(writers), "DVD+RW, DVD-R");
    writers[1].speedDVDplusRDL = 2;
    EXPECT_EQ(DVDplusRW::supportedMedia(writers), "DVD+RW, DVD-R, DVD+R DL");
    WriterTable cdOnly;
    cdOnly.count = 1;
    // A CD speed adds nothing, so a table without DVD speeds gives an empty text.
    cdOnly[0].speedCDR = 48;
    EXPECT_EQ(DVDplusRW::supportedMedia(cdOnly), "");
}

// The key is the text between "Key: " and the first comma, with the case of the word ignored.
// Without a comma the text still counts as having a key, but the key is empty.
TEST(ServerEliteTest, KeysInPreparerTexts) {
    const struct {
        const char* preparer;
        bool hasKey;
        const char* key;
    } cases[] = {
        {"Key: abc, Dravnel Elite 2.6.92n", true, "abc"},
        {"KEY: abc, anything", true, "abc"},
        {"Key: , Dravnel", true, ""},
        {"Key: abc", true, ""},
        {"Dravnel Elite 2.6.92n", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // Starts out filled so that the cases expecting an empty key prove that keyOf clears it,
        // also when it returns false.
        std::string key = "stale";
        EXPECT_EQ(ServerElite::keyOf(c.preparer, key), c.hasKey) << c.preparer;
        EXPECT_EQ(key, c.key) << c.preparer;
    }
}

// A reservation shows its holder, if there is one, and the time left; the working states show a
// percentage. Time that has run out reads 00:00:00, and hours wrap after a day: 25 * 3600 + 61
// seconds give 01:01:01. An unknown state such as 9 has no word, leaving a blank and the
// percentage.
TEST(ServerEliteTest, WriterStateTexts) {
    const struct {
        int state;
        int percent;
        // Seconds left of the reservation, which may be negative.
        long long left;
        const char* holder;
        const char* text;
    } cases[] = {
        {WriterStatus::kFree, 0, 0, "", "free"},
        {WriterStatus::kReserved, 0, 90, "joe@10.0.0.7", "reserved by joe@10.0.0.7 00:01:30"},
        {WriterStatus::kReserved, 0, 90, "", "reserved 00:01:30"},
        {WriterStatus::kReserved, 0, -5, "", "reserved 00:00:00"},
        {WriterStatus::kReserved, 0, 25 * 3600 + 61, "", "reserved 01:01:01"},
        {WriterStatus::kWriting, 42, 0, "", "writing 42%"},
        {WriterStatus::kBlanking, 7, 0, "", "blanking 7%"},
        {WriterStatus::kReading, 100, 0, "", "reading 100%"},
        {9, 3, 0, "", " 3%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerElite::writerStateText(c.state, c.percent, c.left, c.holder), c.text);
}

}  // namespace
