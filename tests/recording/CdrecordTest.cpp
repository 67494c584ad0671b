// The cdrecord line parser fed with lines recorded from the drive simulator
// (tests/fixtures/cdrecord) and from real cdrtools and wodim runs.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/MediumInfo.h"
#include "recording/Cdrecord.h"
#include "support/ExceptionCapture.h"

namespace {

// Text lines go one at a time through Parser::feed into Cdrecord::parseLine, and the tests then
// check the state kept in Cdrecord and the disc data it writes into MediumInfo. One table holds
// short line sequences, the other whole fixture files split by framedLines. Order matters, since a
// sense line is filed under the command of the CDB line before it, and a warning can take effect
// at a later line. The line table runs with the clock fixed at this value, so that an estimated
// end time can be compared exactly.
time_t fixedClock() {
    return 1000000;
}

// A parser with a disc that has `remaining` blocks free, multi-session.
struct Parser {
    // The parser gets the address of this object's own medium, which is why checks receive the
    // Parser by reference: in a copy, cdrecord would still point at the first one's medium.
    explicit Parser(int remaining = 300000) : cdrecord(&medium) {
        // With the default of 300000 free blocks, 59849 count as used; the write estimate below
        // depends on that difference.
        medium.blocksTotal = 359849;
        medium.blocksCurrent = 359849;
        medium.blocksRemaining = remaining;
        medium.singleSession = 0;
    }
    // The client's message when the line stops the run, or "" when none.
    std::string feed(const std::string& line) {
        cdrecord.parseLine(line.c_str());
        // The stop flag has to be asked first, because failureMessage gives a fallback text even
        // when nothing failed. A failure that is recorded without stopping the run therefore
        // yields "" here.
        return cdrecord.stopRequested() ? cdrecord.failureMessage() : "";
    }
    // Declared before cdrecord, so that it is already constructed when its address is passed on.
    MediumInfo medium;
    Cdrecord cdrecord;
};

// The lines of a fixture as the line reader frames them (LF, CR, backspace).
std::vector<std::string> framedLines(const std::string& name) {
    std::ifstream file(std::string(DRAVNEL_FIXTURES_DIR) + "/" + name);
    // An ASSERT cannot be used in a function that returns a value. A fixture that does not open is
    // reported by name, and the result is then an empty list.
    EXPECT_TRUE(file) << name;
    std::stringstream all;
    all << file.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    for (char c : all.str()) {
        if (c == '\n' || c == '\r' || c == '\b') {
            // Empty pieces are dropped, so CR followed by LF ends one line, not two. Lines that
            // start with "# " are notes in the fixture and never reach the parser; a "#" further
            // inside a line does not matter.
            if (!line.empty() && line.rfind("# ", 0) != 0)
                lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // Text after the last terminator still counts as a line.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The tables fill this by position, so the order of the fields matters. The block count comes last
// with a default, so that rows which do not care can leave it out.
struct LineCase {
    // Used unchanged as the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> lines;  // fed in order; the last one is checked
    std::string raised;
    // May be null when the message alone is the result.
    std::function<void(const Parser&)> check;
    int remaining = 300000;
};

class CdrecordLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CdrecordLine, ChangesState) {
    // The clock is static and outlives this parser, so it is reset at the end. The checks use
    // EXPECT, which carries on after a failure, so the reset is still reached.
    Cdrecord::setClock(fixedClock);
    const LineCase& c = GetParam();
    Parser parser(c.remaining);
    std::string raised;
    // Each line overwrites the message, so a stop raised by an earlier line of a row would not
    // show in the comparison.
    for (const std::string& line : c.lines)
        raised = parser.feed(line);
    EXPECT_EQ(raised, c.raised);
    if (c.check)
        c.check(parser);
    Cdrecord::setClock(nullptr);
}

// Some rows come in pairs or build on an earlier line. The restart rows sit on both sides of a
// limit: with 11249 blocks free a multi-session write is stopped at the last chance, with 11250 it
// goes on. NotErasable first feeds the erasable line, which sets 1, so the expected 0 has to come
// from the second line.
const LineCase kLines[] = {
    {"BlocksLine",
     {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 353811"},
     "",
     [](const Parser& p) {
         EXPECT_EQ(p.cdrecord.lineKind(), Cdrecord::kBlocks);
         EXPECT_EQ(p.medium.blocksTotal, 359849);
         // Total equals what Parser preset; only the remaining count, 300000 before, shows that
         // the line was read.
         EXPECT_EQ(p.medium.blocksRemaining, 353811);
     }},
    {"FirstWritableAddress",
     {"cdrecord: Cannot read first writable address"},
     "can't read first writable address",
     nullptr},
    {"SessionOffset",
     {"cdrecord: Cannot read session offset"},
     "",
     [](const Parser& p) { EXPECT_TRUE(p.cdrecord.cannotReadSessionOffset()); }},
    {"TocHeader",
     {"cdrecord: Cannot read TOC header"},
     "",
     [](const Parser& p) { EXPECT_TRUE(p.cdrecord.cannotReadTOC()); }},
    {"TestUnitReadyCompletes",
     {"CDB:  00 00 00 00 00 00", "cmd finished after 0.001s timeout 40s"},
     "",
     [](const Parser& p) { EXPECT_TRUE(p.cdrecord.unitReady()); }},
    // cdrtools' error header, then the sense report of a TEST UNIT READY.
    {"NoMediumTrayOpen",
     {"CDB:  00 00 00 00 00 00",
      "cdrecord: Input/output error. test unit ready: scsi sendcmd: no error",
      "Sense Key: 0x2 Not Ready, Segment 0",
      "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
      "cmd finished after 0.001s timeout 40s"},
     "",
     [](const Parser& p) {
         EXPECT_TRUE(p.cdrecord.noMedium());
         EXPECT_TRUE(p.cdrecord.noMediumTrayOpen());
         // The "cmd finished" line alone marks the unit as ready in the row above. Here a sense
         // report came first for the same command, so it must not.
         EXPECT_FALSE(p.cdrecord.unitReady());
         // Entries are indexed by the first byte of the CDB line, here 00.
         EXPECT_EQ(p.cdrecord.entry(0).senseKey, 2);
         EXPECT_EQ(p.cdrecord.entry(0).errorText, "medium not present - tray open");
         EXPECT_EQ(p.cdrecord.errorText(), "medium not present - tray open");
     }},
    // wodim's header form and the trailing blanks of a terminal copy.
    {"NoMediumWodim",
     {"Errno: 5 (Input/output error), test unit ready scsi sendcmd: no error ",
      "CDB:  00 00 00 00 00 00 ", "Sense Key: 0x2 Not Ready, Segment 0 ",
      "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0 "},
     "",
     [](const Parser& p) {
         // The error header comes before the CDB line here and no "cmd finished" line follows; the
         // sense lines are enough. Qual 0x01 with this text means a closed tray, 0x02 in the row
         // above an open one.
         EXPECT_TRUE(p.cdrecord.noMedium());
         EXPECT_TRUE(p.cdrecord.trayClosed());
     }},
    {"BecomingReady",
     {"CDB:  00 00 00 00 00 00",
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0"},
     "",
     [](const Parser& p) {
         // The text below has exactly 44 characters, so it comes through whole.
         EXPECT_TRUE(p.cdrecord.becomingReady());
         // Cut to 44 characters.
         EXPECT_EQ(p.cdrecord.entry(0).errorText, "logical unit is in process of becoming ready");
     }},
    {"LongSenseTextIsCut",
     {"CDB:  2A 00 00 00 30 13 00 00 1F 00",
      "Sense Code: 0x10 Qual 0x02 (id crc or ecc error with a much longer description here) Fru "
      "0x0"},
     "",
     [](const Parser& p) {
         // The first CDB byte, 2A, selects the entry and is also what firstFailed returns. The
         // text in the line is longer than the limit, so the stored size equals it.
         EXPECT_EQ(p.cdrecord.entry(0x2A).errorText.size(), Cdrecord::kMaxSenseText);
         EXPECT_EQ(p.cdrecord.firstFailed(), 0x2A);
     }},
    {"SectorSize",
     {"Current Secsize: 2352"},
     "",
     [](const Parser& p) { EXPECT_EQ(p.medium.sectorSize, 2352); }},
    {"Fixating",
     {"Fixating..."},
     "",
     [](const Parser& p) {
         EXPECT_TRUE(p.cdrecord.fixating());
         // lineKind describes the latest line only, while the fixating flag stays set for the rest
         // of the run.
         EXPECT_EQ(p.cdrecord.lineKind(), Cdrecord::kFixating);
     }},
    {"FixationDone",
     {"Fixating...", "Fixating time:   34.114s"},
     "",
     [](const Parser& p) { EXPECT_EQ(p.cdrecord.lineKind(), Cdrecord::kFixationDone); }},
    {"DriverFlags",
     {"Driver flags   : MMC-3 SWABAUDIO BURNFREE "},
     "",
     [](const Parser& p) {
         EXPECT_EQ(p.cdrecord.lineKind(), Cdrecord::kDriverFlags);
         EXPECT_TRUE(p.cdrecord.burnFreeDriver());
     }},
    {"TocTracksLastWins",
     {"track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 2",
      "track:   2 lba:     17438 (    69752) 03:54:38 adr: 1 control: 4 mode: 2",
      "track:lout lba:     17616 (    70464) 03:56:66 adr: 1 control: 4 mode: -1"},
     "",
     [](const Parser& p) {
         EXPECT_EQ(p.cdrecord.lineKind(), Cdrecord::kTrack);
         EXPECT_TRUE(p.cdrecord.trackSeen());
         // The lead-out line is also of the track kind but does not count as a track: the start
         // stays 17438 and does not become 17616.
         EXPECT_EQ(p.cdrecord.lastTrackStart(), 17438);
     }},
    {"Erasable", {"  Is erasable"}, "", [](const Parser& p) { EXPECT_EQ(p.medium.erasable, 1); }},
    {"NotErasable",
     {"  Is erasable", "  Is not erasable"},
     "",
     [](const Parser& p) { EXPECT_EQ(p.medium.erasable, 0); }},
    {"RestartWithoutMultiAt11249",
     {"Last chance to quit, starting real write in 2 seconds."},
     "restartWithoutMulti",
     [](const Parser& p) { EXPECT_EQ(p.cdrecord.failure(), Cdrecord::Failure::NoRoomForSession); },
     11249},
    {"NoRestartAt11250",
     {"Last chance to quit, starting real write in 2 seconds."},
     "",
     nullptr,
     11250},
    {"ManufacturerIndex",
     {"Manuf. index: 22"},
     "",
     [](const Parser& p) { EXPECT_EQ(p.medium.manufacturerIndex, 22); }},
    {"MayNotFitStopsAtLastChance",
     {"cdrecord: WARNING: Data may not fit on current disk.",
      "Last chance to quit, starting real write in 9 seconds."},
     "may not fit",
     [](const Parser& p) { EXPECT_EQ(p.cdrecord.errorText(), "may not fit"); }},
    {"TrayFromModeSense",
     {"Mode Sense Data 00 3A 71 00 00 00 00 00 2A 32"},
     "",
     [](const Parser& p) { EXPECT_EQ(p.cdrecord.trayStateValue(), 1); }},
    {"NoSuchDevice",
     {"cdrecord: No such device or address. Cannot send SCSI cmd via ioctl"},
     "",
     [](const Parser& p) {
         // A lost device is recorded without stopping the run, as the empty message of this row
         // shows.
         EXPECT_TRUE(p.cdrecord.noSuchDevice());
         EXPECT_EQ(p.cdrecord.lineKind(), Cdrecord::kDeviceLost);
     }},
    {"ReloadDisk", {"Re-load disk and hit <CR>"}, "Hardware error. Try again!", nullptr},
    {"StartCdrtools201",
     {"Starting to write CD/DVD at speed 8 in real TAO mode for multi session."},
     "",
     [](const Parser& p) {
         // Used blocks are 359849 - 300000 = 59849. With integer division the end estimate below
         // is 71099 / 75 = 947, then 947 / 8 = 118, and 9 more gives 1000127.
         EXPECT_EQ(p.medium.writeSpeed, 8);
         EXPECT_EQ(p.medium.singleSession, 0);
         // 59849 blocks and the blank disc's 11250 at 75 blocks per second and 8x.
         EXPECT_EQ(p.cdrecord.estimatedWriteEnd(), 1000000 + (59849 + 11250) / 75 / 8 + 9);
         // Step by step: 150, then 18, then 630, then 25. Multiplying by 35 before dividing by 25
         // matters, since 35 / 25 alone would round down to 1 and give 18.
         EXPECT_EQ(p.cdrecord.fixationEstimate(), 11250 / 75 / 8 * 35 / 25);
     }},
    {"StartNewerCdrtools",
     {"Starting to write CD/DVD/BD at speed 52 in real SAO mode for single session."},
     "",
     [](const Parser& p) {
         // The longer "CD/DVD/BD" wording must not hide the speed or the session mode. Parser
         // starts as multi-session, so the 1 below comes from this line.
         EXPECT_EQ(p.medium.writeSpeed, 52);
         EXPECT_EQ(p.medium.singleSession, 1);
     }},
    {"ProgressWithFifo",
     {"Track 01: data   300 MB        ",
      "Track 01:   12 of  300 MB written (fifo  97%) [buf  99%]   8.0x."},
     "",
     [](const Parser& p) {
         int written, total;
         p.cdrecord.getProgress(written, total);
         EXPECT_EQ(written, 12);
         EXPECT_EQ(total, 300);
         EXPECT_EQ(written * 100 / total, 4);
         // The fifo value is read, not the 99 of the buffer field next to it. A progress line
         // without a fifo part counts as 100, as the next row shows.
         EXPECT_EQ(p.cdrecord.fifo(), 97);
         EXPECT_EQ(p.cdrecord.lineKind(), Cdrecord::kProgress);
     }},
    {"ProgressWithoutFifo",
     {"Track 01:    0 of   11 MB written."},
     "",
     [](const Parser& p) { EXPECT_EQ(p.cdrecord.fifo(), 100); }},
    {"CompletedTracksAddUp",
     {"Track 01: audio    40 MB", "Track 02: audio    30 MB", "Track 01:   40 of   40 MB written.",
      "Track 02:   10 of   30 MB written (fifo 100%)"},
     "",
     [](const Parser& p) {
         // The total comes from the announced sizes, 40 + 30 = 70. The finished first track adds
         // its 40 MB to the 10 MB of the second, so written is 50 and does not fall back when a
         // new track begins.
         int written, total;
         p.cdrecord.getProgress(written, total);
         EXPECT_EQ(written, 50);
         EXPECT_EQ(total, 70);
     }},
    {"HighSpeedMedium",
     {"cdrecord: Trying to use high speed medium on low speed writer."},
     "Trying to use high speed medium on low speed writer.",
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, CdrecordLine, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return std::string(info.param.name); });

// With overburn set, the warning leaves no error text, so the last-chance line has nothing to stop
// for. The 300000 free blocks also keep the restart for lack of room out of this test.
TEST(CdrecordOverburn, MayNotFitIsIgnored) {
    Parser parser;
    parser.cdrecord.setOverburn(true);
    EXPECT_EQ(parser.feed("cdrecord: WARNING: Data may not fit on current disk."), "");
    EXPECT_EQ(parser.feed("Last chance to quit, starting real write in 9 seconds."), "");
    EXPECT_EQ(parser.cdrecord.errorText(), "");
}

// Whole transcripts: the end state after every line of a run.
struct TranscriptCase {
    // Relative to the fixtures directory. The "cdrecord/" prefix is required, because the name
    // generator below cuts it off by length.
    const char* file;
    std::string raised;
    std::function<void(const Parser&)> check;
};

class CdrecordTranscript : public ::testing::TestWithParam<TranscriptCase> {};

// The clock is not fixed here, so these rows compare no estimated times.
TEST_P(CdrecordTranscript, EndState) {
    const TranscriptCase& c = GetParam();
    Parser parser;
    // Starting from zero means that a remaining count in a check, such as 353811, was read from
    // the transcript.
    parser.medium.blocksRemaining = 0;
    std::string raised;
    for (const std::string& line : framedLines(c.file)) {
        raised = parser.feed(line);
        // Feeding ends at the first message, so later lines cannot replace it; the line table
        // keeps the last one instead.
        if (!raised.empty())
            break;
    }
    EXPECT_EQ(raised, c.raised);
    if (c.check)
        c.check(parser);
}

const TranscriptCase kTranscripts[] = {
    {"cdrecord/tur-ready.txt", "", [](const Parser& p) { EXPECT_TRUE(p.cdrecord.unitReady()); }},
    {"cdrecord/tur-no-medium-tray-open.txt", "",
     [](const Parser& p) {
         EXPECT_TRUE(p.cdrecord.noMediumTrayOpen());
         EXPECT_FALSE(p.cdrecord.unitReady());
     }},
    {"cdrecord/tur-no-medium-tray-closed.txt", "",
     [](const Parser& p) {
         EXPECT_TRUE(p.cdrecord.noMedium());
         EXPECT_TRUE(p.cdrecord.trayClosed());
     }},
    {"cdrecord/tur-becoming-ready.txt", "",
     [](const Parser& p) { EXPECT_TRUE(p.cdrecord.becomingReady()); }},
    {"cdrecord/tur-no-such-device.txt", "",
     [](const Parser& p) { EXPECT_TRUE(p.cdrecord.noSuchDevice()); }},
    {"cdrecord/real-tur-no-medium.txt", "",
     [](const Parser& p) { EXPECT_TRUE(p.cdrecord.noMedium()); }},
    {"cdrecord/real-tur-no-medium-wodim.txt", "",
     [](const Parser& p) {
         EXPECT_TRUE(p.cdrecord.noMedium());
         // The sense text of this recording names no tray state, so only the missing medium is
         // checked.
         EXPECT_EQ(p.cdrecord.errorText(), "medium not present");
     }},
    {"cdrecord/write-data-multi.txt", "",
     [](const Parser& p) {
         int written, total;
         p.cdrecord.getProgress(written, total);
         EXPECT_EQ(written, 11);
         EXPECT_EQ(total, 11);
         EXPECT_EQ(p.medium.blocksRemaining, 353811);
         EXPECT_EQ(p.medium.singleSession, 0);
         EXPECT_EQ(p.medium.manufacturerIndex, 3);
         EXPECT_EQ(p.medium.erasable, 0);
         EXPECT_TRUE(p.cdrecord.fixating());
         EXPECT_EQ(p.cdrecord.errorText(), "");
         EXPECT_EQ(p.cdrecord.failure(), Cdrecord::Failure::None);
         // After a run without a failure the message is still not empty. Callers have to look at
         // failure or stopRequested before showing it.
         EXPECT_EQ(p.cdrecord.failureMessage(), "unknown cdrecord error");
     }},
    {"cdrecord/write-may-not-fit.txt", "may not fit", nullptr},
    {"cdrecord/real-power-calibration-error.txt", "",
     [](const Parser& p) {
         // The error is recorded but does not stop the run, so the raised message stays empty and
         // the cause is read from the state after the last line.
         EXPECT_EQ(p.cdrecord.errorText(), "power calibration area error");
         EXPECT_EQ(p.cdrecord.failure(), Cdrecord::Failure::PowerCalibration);
         EXPECT_EQ(p.medium.writeSpeed, 52);
     }},
    {"cdrecord/write-power-calibration-error.txt", "",
     [](const Parser& p) {
         EXPECT_EQ(p.cdrecord.errorText(), "power calibration area error");
         EXPECT_EQ(p.cdrecord.failure(), Cdrecord::Failure::PowerCalibration);
     }},
    {"cdrecord/real-write-sense-error.txt", "",
     [](const Parser& p) {
         EXPECT_EQ(p.cdrecord.errorText(), "id crc or ecc error");
         // Sense errors without a kind of their own end up as CommandFailed, and the sense text
         // itself becomes the client's message. A power calibration error has its own kind.
         EXPECT_EQ(p.cdrecord.failure(), Cdrecord::Failure::CommandFailed);
         EXPECT_EQ(p.cdrecord.failureMessage(), "id crc or ecc error");
     }},
    {"cdrecord/real-write-verbose-wodim-1.1.11.txt", "",
     [](const Parser& p) {
         EXPECT_GT(p.medium.blocksTotal, 0);
         EXPECT_EQ(p.cdrecord.errorText(), "");
     }},
    {"cdrecord/atip-cdrw.txt", "", [](const Parser& p) { EXPECT_EQ(p.medium.erasable, 1); }},
    {"cdrecord/msinfo-closed.txt", "can't read first writable address", nullptr},
    {"cdrecord/toc-blank.txt", "",
     [](const Parser& p) {
         // On a blank disc the unreadable TOC is a state, not a reason to stop; together with no
         // track seen it tells this disc from one with sessions.
         EXPECT_TRUE(p.cdrecord.cannotReadTOC());
         EXPECT_FALSE(p.cdrecord.trackSeen());
         EXPECT_TRUE(p.cdrecord.burnFreeDriver());
     }},
    {"cdrecord/toc-two-sessions.txt", "",
     [](const Parser& p) {
         EXPECT_TRUE(p.cdrecord.trackSeen());
         // With two sessions on the disc, the start of the last track is the one kept.
         EXPECT_EQ(p.cdrecord.lastTrackStart(), 17438);
         EXPECT_TRUE(p.cdrecord.burnFreeDriver());
     }},
    {"cdrecord/real-toc.txt", "",
     [](const Parser& p) {
         EXPECT_TRUE(p.cdrecord.trackSeen());
         EXPECT_FALSE(p.cdrecord.burnFreeDriver());
     }},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, CdrecordTranscript, ::testing::ValuesIn(kTranscripts),
                         [](const auto& info) {
                             std::string name = info.param.file;
                             std::string out;
                             // Skips the nine characters of "cdrecord/" and replaces what a test
                             // name may not contain: "cdrecord/tur-ready.txt" becomes
                             // "tur_ready_txt". Two files that differ only in punctuation would
                             // get the same name. The cast is needed because isalnum is undefined
                             // for negative char values.
                             for (char c : name.substr(9))
                                 out += isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return out;
                         });

}  // namespace
