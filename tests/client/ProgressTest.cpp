// The client's reading of job lines and its progress bar at several widths.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ExitStatus.h"
#include "NameEncoding.h"
#include "ProgressDisplay.h"
#include "ProgressEvent.h"
#include "ServerChoice.h"
#include "SiteConfig.h"
#include "support/TestSupport.h"

namespace {

using Kind = ProgressEvent::Kind;

// One row of the table: a line for parseJobLine and the fields expected back. Where event is false
// the test checks just that no result came, so the other columns are fillers there.
struct LineCase {
    const char* line;
    bool event;
    Kind kind;
    Stage stage;
    // In this table 0 belongs to a line without a writer prefix, while "W2 HINT ..." gives 2.
    int writer;
    double percent;
    int mbDone, mbTotal;
    // Compared for the queued stage alone: "HINT rank 2" gives 2. The other rows carry -1 as a
    // filler.
    int rank;
};

// The prefix does not decide whether a line counts: "HINT making image" becomes a stage, "HINT not
// empty -> eject" a message, and "HINT image ready" nothing.
TEST(JobLines, EachLineBecomesItsEvent) {
    const LineCase cases[] = {
        {"HINT rank 2", true, Kind::stage, Stage::queued, 0, -1, 0, 0, 2},
        {"HINT writer reserved", true, Kind::stage, Stage::waitingForDisc, 0, -1, 0, 0, -1},
        {"HINT CD detected", true, Kind::stage, Stage::discDetected, 0, -1, 0, 0, -1},
        {"HINT making image", true, Kind::stage, Stage::makingImage, 0, -1, 0, 0, -1},
        {"HINT percentDone 42.500000", true, Kind::percent, Stage::queued, 0, 42.5, 0, 0, -1},
        {"HINT cdrecord started", true, Kind::stage, Stage::writing, 0, -1, 0, 0, -1},
        {"W2 HINT Track 01: 3 of 11", true, Kind::track, Stage::queued, 2, -1, 3, 11, -1},
        {"HINT fixating", true, Kind::stage, Stage::fixating, 0, -1, 0, 0, -1},
        {"HINT percentDone 100", true, Kind::percent, Stage::queued, 0, 100, 0, 0, -1},
        {"HINT verifying", true, Kind::stage, Stage::verifying, 0, -1, 0, 0, -1},
        {"W1 HINT growisofs started", true, Kind::stage, Stage::writing, 1, -1, 0, 0, -1},
        {"W1 101 cdrecord success (copy 2)", true, Kind::stage, Stage::copyDone, 1, -1, 0, 0, -1},
        {"INFO Please insert a CD-R!", true, Kind::message, Stage::queued, 0, -1, 0, 0, -1},
        {"HINT not empty -> eject", true, Kind::message, Stage::queued, 0, -1, 0, 0, -1},
        {"HINT capacity 359846 0 348596", false, Kind::message, Stage::queued, 0, -1, 0, 0, -1},
        {"HINT msinfo 0 23456", false, Kind::message, Stage::queued, 0, -1, 0, 0, -1},
        {"HINT image ready", false, Kind::message, Stage::queued, 0, -1, 0, 0, -1},
        {"MKISOFS  45.12% done, estimate finish", false, Kind::message, Stage::queued, 0, -1, 0, 0,
         -1},
        {"CDRECORD Starting to write CD/DVD at speed 16 in real TAO mode", false, Kind::message,
         Stage::queued, 0, -1, 0, 0, -1},
        {"199 1 CD-RW SIM-48 free", false, Kind::message, Stage::queued, 0, -1, 0, 0, -1},
        {"INFO This is the contents of /etc/Dravnel/waitForCD.", false, Kind::message,
         Stage::queued, 0, -1, 0, 0, -1},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::optional<ProgressEvent> e = parseJobLine(c.line);
        // A mismatch has to end the test here, because the checks below dereference the optional
        // and would read an empty one if an expected event were missing.
        ASSERT_EQ(e.has_value(), c.event);
        if (!e)
            continue;
        EXPECT_EQ(e->kind, c.kind);
        // Rows of other kinds hold Stage::queued just to fill the column, so their stage is not
        // compared.
        if (c.kind == Kind::stage) {
            EXPECT_EQ(e->stage, c.stage);
        }
        EXPECT_EQ(e->writer, c.writer);
        if (c.kind == Kind::percent) {
            EXPECT_DOUBLE_EQ(e->percent, c.percent);
        }
        if (c.kind == Kind::track) {
            EXPECT_EQ(e->mbDone, c.mbDone);
            EXPECT_EQ(e->mbTotal, c.mbTotal);
        }
        // Both conditions are needed: Stage::queued is also the filler of the percent, track and
        // message rows, which have no rank to check.
        if (c.stage == Stage::queued && c.kind == Kind::stage) {
            EXPECT_EQ(e->rank, c.rank);
        }
    }
}

// These lines carry their figures inside the tool's own wording, so the parser has to pick numbers
// and names out of running text.
TEST(JobLines, ToolLinesGiveTheBuffersAndTheNoticeTheWriter) {
    auto fifo =
        parseJobLine("CDRECORD Track 02:    3 of   11 MB written (fifo  97%) [buf 100%]   8.0x.");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->kind, Kind::buffers);
    // The padded "02" is read as the number 2, and the extra spaces in "fifo  97%" do not disturb
    // the reading.
    EXPECT_EQ(fifo->track, 2);
    EXPECT_EQ(fifo->fifo, 97);
    EXPECT_EQ(fifo->buffer, 100);
    auto notice =
        parseJobLine("INFO The CD-writer No. 2 (CD-RW SIM-48) was reserved for 10 minutes.");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, Kind::writer);
    // The number comes from "No. 2" in the text, not from a writer prefix; the name goes into text
    // without its parentheses.
    EXPECT_EQ(notice->writer, 2);
    EXPECT_EQ(notice->text, "CD-RW SIM-48");
    auto copy = parseJobLine("101 cdrecord success (copy 3)");
    ASSERT_TRUE(copy);
    // The copy number is taken from the parentheses at the end, and the line needs no writer
    // prefix for it.
    EXPECT_EQ(copy->copy, 3);
}

// A state with all the figures a writing line can show. They agree with each other: 21 of 50 MB is
// 42%, and the remaining 29 MB at 2.4 MB/s take about 12 seconds. Change them together.
JobState writingState() {
    JobState s;
    s.stage = Stage::writing;
    s.writer = 1;
    s.writerName = "CD-RW SIM-48";
    s.track = 2;
    s.tracks = 3;
    s.percent = 42;
    s.mbDone = 21;
    s.mbTotal = 50;
    s.mbPerSecond = 2.4;
    s.secondsLeft = 12;
    s.fifo = 97;
    s.buffer = 100;
    return s;
}

TEST(ProgressBar, FitsEveryWidthAndKeepsTheEssentials) {
    const JobState s = writingState();
    for (int width : {10, 20, 30, 40, 50, 60, 79, 100, 132, 200}) {
        SCOPED_TRACE(width);
        const std::string line = renderBar(s, width);
        // size() counts bytes, which equals columns as long as the line is plain ASCII. The cast
        // avoids comparing signed with unsigned.
        EXPECT_LE(static_cast<int>(line.size()), width) << line;
        // A line break inside the bar would defeat redrawing in place, since a carriage return
        // goes back to the start of the last line only.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // Below 40 columns the test asks just for the right length and a single line; from 40 on,
        // the track, the percentage and the bar must all survive.
        if (width >= 40) {
            EXPECT_NE(line.find("writing track 2 of 3"), std::string::npos) << line;
            EXPECT_NE(line.find("42%"), std::string::npos) << line;
            EXPECT_NE(line.find('['), std::string::npos) << line;
        }
    }
    // At 200 columns nothing has to be dropped, so this line shows how each figure is spelled, for
    // example 12 seconds as "0:12 left".
    const std::string wide = renderBar(s, 200);
    for (const char* part :
         {"writer 1 (CD-RW SIM-48)", "21/50 MB", "2.4 MB/s", "0:12 left", "fifo 97% buf 100%"})
        EXPECT_NE(wide.find(part), std::string::npos) << part << " in " << wide;
    // A narrower line gives up the least important figures first.
    const std::string middle = renderBar(s, 80);
    EXPECT_NE(middle.find("42%"), std::string::npos) << middle;
    EXPECT_EQ(middle.find("fifo"), std::string::npos) << middle;
}

TEST(ProgressBar, FillsInProportion) {
    JobState s = writingState();
    s.writer = 0;
    s.writerName.clear();
    for (double percent : {0.0, 50.0, 100.0}) {
        s.percent = percent;
        const std::string line = renderBar(s, 200);
        // The first bracket is taken as the start of the bar, so no text in front of it may
        // contain one.
        const size_t open = line.find('['), close = line.find(']');
        ASSERT_NE(open, std::string::npos);
        const std::string bar = line.substr(open + 1, close - open - 1);
        // The bar stays at 30 cells although the line could be 200 columns wide; the count below
        // relies on this size.
        EXPECT_EQ(bar.size(), 30u);
        // Half done gives 50 * 30 / 100 = 15 marks. The percentages 0, 50 and 100 all give whole
        // cells, so an exact comparison works; 42 would give 12.6 and depend on rounding.
        EXPECT_EQ(static_cast<double>(std::count(bar.begin(), bar.end(), '#')), percent * 30 / 100)
            << line;
    }
}

TEST(ProgressBar, StagesWithoutPercentShowNoBar) {
    JobState queued;
    queued.stage = Stage::queued;
    queued.rank = 2;
    // Comparing the whole text also shows that no bracket, percentage or padding follows the
    // stage.
    EXPECT_EQ(renderBar(queued, 80), "waiting in queue (2 ahead)");
    JobState disc;
    disc.stage = Stage::waitingForDisc;
    disc.writer = 2;
    disc.writerName = "Plextor";
    EXPECT_EQ(renderBar(disc, 80), "waiting for a disc in writer 2 (Plextor)");
}

TEST(ProgressDisplayLines, TerminalBarRedrawsInPlaceAndEndsClean) {
    char* text = nullptr;
    size_t size = 0;
    // The stream writes into memory it allocates itself. text and size are dependable only after a
    // flush or close, and the buffer then belongs to the test, which has to free it.
    FILE* out = open_memstream(&text, &size);
    double now = 0;
    {
        // The inner block destroys the display before the stream is closed, so nothing it does at
        // its end can reach a closed stream.
        ProgressDisplay display(ProgressDisplay::Mode::bar, out);
        // The display reads the test's variable by reference instead of real time, so now must
        // outlive it and the speeds come out the same on each run.
        display.clock = [&now] { return now; };
        display.fixedWidth = 120;
        for (const char* line :
             {"INFO The CD-writer No. 1 (SIM) was reserved for 10 minutes.", "HINT writer reserved",
              "HINT CD detected", "HINT cdrecord started", "HINT Track 01: 5 of 10",
              "HINT Track 01: 10 of 10", "HINT fixating"}) {
            // One second passes per line: writing starts at 4, 5 MB are reported at 5 and 10 MB at
            // 6, which is 5 MB in a second.
            now += 1;
            // The optional is dereferenced unchecked, so a line added to this list must be one
            // that parseJobLine turns into an event.
            display.event(*parseJobLine(line));
        }
        display.finish(true, "done: the disc is written");
    }
    // Closing brings text and size up to date, so it must come before the string is built from
    // them.
    fclose(out);
    const std::string shown(text, size);
    free(text);
    // Redraws go back to the line's start; only the final text ends a line.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
    // A redraw starts with a carriage return and then the writer, known from the first line's
    // notice.
    EXPECT_NE(shown.find("\rwriter"), std::string::npos) << shown;
    EXPECT_NE(shown.find("5.0 MB/s"), std::string::npos) << shown;
    // 26 is the 25 characters of the final text plus its newline.
    EXPECT_EQ(shown.substr(shown.size() - 26), "done: the disc is written\n");
}

TEST(Names, EncodedWordsAndDecodedNames) {
    // The percent sign itself is encoded too; otherwise a name holding "%20" could not be told
    // from an encoded space. Letters outside ASCII pass unchanged.
    EXPECT_EQ(encodeWord("read me 100%.txt"), "read%20me%20100%25.txt");
    EXPECT_EQ(encodeWord("Grüße"), "Grüße");
    EXPECT_EQ(encodeWord("tab\there"), "tab%09here");
    // Decoding accepts more than encodeWord writes: %EF is taken as the character with that code,
    // and %u20AC gives four hex digits for characters beyond one byte.
    EXPECT_EQ(decodeName("na%EFve%20%u20AC"), "naïve €");
    EXPECT_EQ(decodeName("100%25"), "100%");
}

TEST(SiteFile, KnownSettingsAndErrors) {
    // The text covers a comment line, spaces around the equals sign, an indented name and a line
    // without spaces. The second argument is the file name used in error messages.
    SiteConfig site =
        SiteConfig::parse("# site\nserver = burner:12411\n tls = on\nspeed=8\n", "client.conf");
    EXPECT_EQ(site.value("server"), "burner:12411");
    EXPECT_TRUE(site.flag("tls"));
    EXPECT_EQ(site.value("speed"), "8");
    // The text sets no user, so the second argument comes back as the fallback.
    EXPECT_EQ(site.value("user", "nobody"), "nobody");
    try {
        SiteConfig::parse("server = a\ncolour = red\n", "client.conf");
        // Reached just when parse did not throw; without it a silently accepted setting would pass
        // the test.
        FAIL() << "an unknown setting was accepted";
    } catch (const ClientError& e) {
        EXPECT_EQ(e.status, ExitStatus::usage);
        EXPECT_STREQ(e.what(), "client.conf:2: unknown setting \"colour\"");
    }
}

}  // namespace

namespace {

TEST(ManualPage, IsCleanUnderMandocLint) {
    const std::string mandoc = testsupport::findProgram("mandoc");
    // A machine without the program skips the test rather than failing it.
    if (mandoc.empty())
        GTEST_SKIP() << "mandoc is not installed";
    testsupport::RunResult lint = testsupport::runProgram(
        {mandoc, "-T", "lint", "-W", "warning", DRAVNEL_SOURCE_DIR "/man/dvl.1"});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    // Output is checked besides the exit status, and both streams are joined, so it does not
    // matter on which one a message arrives.
    EXPECT_EQ(lint.out + lint.err, "");
}

}  // namespace

namespace {

// Builds a small server status with one entry per writer, pairing its media list with a state
// code.
nlohmann::json statusWith(std::vector<std::pair<const char*, int>> writers, int sessions) {
    nlohmann::json j;
    j["projects"]["open"] = sessions;
    // Set as an array up front, so that a status without writers holds an empty list and not null.
    j["writers"] = nlohmann::json::array();
    for (const auto& [media, state] : writers)
        j["writers"].push_back({{"media", media}, {"stateCode", state}});
    return j;
}

TEST(ServerChoice, FreeWriterForTheMediumFirstThenTheLeastWork) {
    using Status = std::optional<nlohmann::json>;
    // Among these states code 0 makes the writer free; codes 4 and 1 do not.
    const Status busyCd = statusWith({{"CD-R, CD-RW", 4}}, 1);
    const Status freeCd = statusWith({{"CD-R, CD-RW", 0}}, 0);
    const Status freeDvdOnly = statusWith({{"DVD+R, DVD-R", 0}}, 0);
    const Status twoBusy = statusWith({{"CD-R", 4}, {"CD-R", 1}}, 1);  // 1.0 per writer
    const Status oneBusy = statusWith({{"CD-R", 4}}, 2);               // 3.0 per writer
    struct Case {
        std::vector<Status> statuses;
        const char* medium;
        // An index into statuses, or -1 if no server will do. A free DVD writer does not help a
        // CD-R, so the busy CD server at 1 wins there, and asking that DVD server alone for CD-RW
        // gives -1. With no writer free, 1.0 per writer beats 3.0. A server without a status is
        // passed over.
        int chosen;
    } cases[] = {
        {{busyCd, freeCd}, "", 1},
        {{freeCd, busyCd}, "CD-R", 0},
        {{freeDvdOnly, busyCd}, "CD-R", 1},
        {{busyCd, freeDvdOnly}, "DVD+R", 1},
        {{oneBusy, twoBusy}, "CD-R", 1},
        {{std::nullopt, busyCd}, "", 1},
        {{std::nullopt, std::nullopt}, "", -1},
        {{freeDvdOnly}, "CD-RW", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseServer(c.statuses, c.medium), c.chosen) << c.medium;
    // Spaces around an entry are trimmed, and a name without a port is kept as it is.
    EXPECT_EQ(serverList(" a:1, b ,c:3"), (std::vector<std::string>{"a:1", "b", "c:3"}));
}

}  // namespace
