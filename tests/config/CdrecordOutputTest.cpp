/*
 * Checks how the text printed by cdrecord and its relatives is read, line by line: bus scans,
 * drive names, inquiry replies, capabilities, version banners and help. Handwritten lines pin the
 * edge cases, while recorded outputs from the fixtures show that the same functions cope with
 * whole listings. drivesOf and capabilitiesOf gather what the single lines of a recording yield.
 * Where a result builds up over several lines, as for the inquiry name and the help options, the
 * test owns the object and hands it to each call.
 */
#include <gtest/gtest.h>

#include <map>

#include "Fixtures.h"
#include "config/CdrecordOutput.h"

using discoverytest::fixtureLines;
using ScanLine = CdrecordOutput::ScanLine;

namespace {

// One scan line with the device prefix of the pass it is read in, and the result wanted. devArg
// stays empty for every kind but Drive.
struct ScanCase {
    const char* line;
    const char* prefix;
    ScanLine::Kind kind;
    const char* devArg;
};

// A drive needs both a removable CD-ROM or WORM type and an address of three numbers. The type
// without such an address is Unparsable, while a disk or an empty slot is merely Other. The prefix
// is joined to the address with a colon, so "ATAPI" and 0,0,0 give "ATAPI:0,0,0". An indented
// devname line does not end the pass: the word must start the line.
TEST(CdrecordScanLine, ClassifiesEachKindOfLine) {
    const ScanCase cases[] = {
        {"\t2,0,0\t200) 'PLEXTOR ' 'DVDR   PX-760A  ' '1.03' Removable CD-ROM", "", ScanLine::Drive,
         "2,0,0"},
        {"        1,0,0   100) 'CENDYNE_' '481648AX        ' '150F' Removable CD-ROM", "",
         ScanLine::Drive, "1,0,0"},
        {"        0,0,0     0) 'HL-DT-ST' 'DVDRAM GSA-U10N ' '1.05' Removable CD-ROM", "ATAPI",
         ScanLine::Drive, "ATAPI:0,0,0"},
        {"\t0,3,0\t  3) 'YAMAHA  ' 'CRW2100S        ' '1.0H' Removable WORM", "", ScanLine::Drive,
         "0,3,0"},
        // The SATA disk of the same scan is no drive.
        {"        2,0,0   200) 'ATA     ' 'Hitachi HTS72202' 'DC4O' Disk", "", ScanLine::Other, ""},
        {"        0,1,0     1) *", "", ScanLine::Other, ""},
        {"scsibus0:", "", ScanLine::Other, ""},
        {"Removable CD-ROM without an address", "", ScanLine::Unparsable, ""},
        {"        1,0   100) 'A' 'B' 'C' Removable CD-ROM", "", ScanLine::Unparsable, ""},
        // An ATA device name ends the first pass, but not the ATAPI pass.
        {"devname: 'ATAPI'", "", ScanLine::EndOfPass, ""},
        {"devname: 'ATAPI'", "ATAPI", ScanLine::Other, ""},
        {"devname: '/dev/hdc'", "", ScanLine::Other, ""},
        {" devname: 'ATA'", "", ScanLine::Other, ""},
    };
    for (const ScanCase& c : cases) {
        ScanLine parsed = CdrecordOutput::parseScanLine(c.line, c.prefix);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        // Compared for the other kinds as well, so that a rejected line cannot leave half an
        // address behind.
        EXPECT_EQ(parsed.devArg, c.devArg) << c.line;
    }
}

// The device arguments a whole recorded scan yields, read as the bus scan
// reads it: stopping at an end-of-pass line.
std::vector<std::string> drivesOf(const std::string& fixture, const std::string& prefix) {
    // Drives are kept in the order of the scan, and one listed twice would appear twice.
    std::vector<std::string> found;
    for (const std::string& line : fixtureLines(fixture)) {
        ScanLine parsed = CdrecordOutput::parseScanLine(line.c_str(), prefix);
        // Checked before the drive test, so nothing after the end-of-pass line is collected,
        // whatever it looks like.
        if (parsed.kind == ScanLine::EndOfPass)
            break;
        if (parsed.kind == ScanLine::Drive)
            found.push_back(parsed.devArg);
    }
    return found;
}

// Each recording is read with an empty prefix first; one of them must yield no drive at all.
TEST(CdrecordScanLine, FindsTheDrivesOfRecordedScans) {
    const std::map<std::string, std::vector<std::string>> expected = {
        {"cdrecord/real-scanbus-clone-dev-hdc.txt", {"1,0,0"}},
        {"cdrecord/real-scanbus-wodim-tabs.txt", {"2,0,0"}},
        {"cdrecord/real-scanbus-prodvd-two-buses.txt", {"0,0,0"}},
        {"cdrecord/real-scanbus-suse-atapi.txt", {}},
    };
    for (const auto& [fixture, drives] : expected)
        EXPECT_EQ(drivesOf(fixture, ""), drives) << fixture;
    // The same recording read as the ATAPI pass finds the same address, now with the prefix that
    // the device argument needs.
    EXPECT_EQ(drivesOf("cdrecord/real-scanbus-prodvd-two-buses.txt", "ATAPI"),
              std::vector<std::string>{"ATAPI:0,0,0"});
}

// The name joins the first two quoted fields with a blank and keeps their padding, so 'PLEXTOR '
// and 'DVDR   PX-760A  ' meet with two blanks between them. The model is that name without its
// blanks, PLEXTORDVDRPX-760A. The third field, the revision, goes into neither. If there is only
// an opening quote, the text runs to the end of the line.
TEST(CdrecordDriveName, TakesNameAndModelFromTheQuotedFields) {
    struct {
        const char* line;
        const char* name;
        const char* model;
    } cases[] = {
        {"\t2,0,0\t200) 'PLEXTOR ' 'DVDR   PX-760A  ' '1.03' Removable CD-ROM",
         "PLEXTOR  DVDR   PX-760A  ", "PLEXTORDVDRPX-760A"},
        {"  1,0,0   100) 'CENDYNE_' '481648AX        ' '150F' Removable CD-ROM",
         "CENDYNE_ 481648AX        ", "CENDYNE_481648AX"},
        // The explicit device list registers "'" and the inquiry name.
        {"'HL-DT-ST DVDRAM GSA-U10N 1.05", "HL-DT-ST DVDRAM GSA-U10N 1.05",
         "HL-DT-STDVDRAMGSA-U10N1.05"},
        // "=" would split a configuration line: it is left out of the model.
        {"0,0,0 0) 'A=B' 'C D' 'E'", "A=B C D", "ABCD"},
    };
    for (const auto& c : cases) {
        auto parsed = CdrecordOutput::parseDriveName(c.line);
        // Has to stop the test on failure, since the result is dereferenced right below.
        ASSERT_TRUE(parsed) << c.line;
        EXPECT_EQ(parsed->name, c.name) << c.line;
        EXPECT_EQ(parsed->model, c.model) << c.line;
    }
    // Without a quote there is nothing to take a name from, and the result is empty, not a blank
    // name.
    EXPECT_FALSE(CdrecordOutput::parseDriveName("0,0,0 0) no quotes Removable CD-ROM"));
}

TEST(CdrecordInquiry, JoinsVendorModelAndRevision) {
    // One string goes through all lines of the recording. Each vendor, model or revision line
    // appends its field with the padding cut off and a blank in between, and the other lines leave
    // the string alone.
    std::string name;
    for (const std::string& line : fixtureLines("cdrecord/real-inq-prodvd.txt"))
        CdrecordOutput::addInquiryLine(line.c_str(), name);
    EXPECT_EQ(name, "HL-DT-ST DVDRAM GSA-U10N 1.05");

    // cdrkit spells the model line in English.
    name.clear();
    for (const std::string& line : fixtureLines("cdrecord/real-prcap-wodim-dvd-writer.txt"))
        CdrecordOutput::addInquiryLine(line.c_str(), name);
    EXPECT_EQ(name, "hp DVD-RAM GH80N RF03");

    // Labels count only at the start of a line, so the indented vendor line adds nothing, and
    // neither does a field other than the three.
    struct {
        const char* line;
        const char* name;
    } cases[] = {
        {"Vendor_info    : 'LG      '", "LG"},
        {"Revision       : '1.09", "1.09"},  // no closing quote: to the end
        {"Revision       : ''", ""},
        {"Device type    : Removable CD-ROM", ""},
        {"  Vendor_info  : 'indented'", ""},
    };
    for (const auto& c : cases) {
        // A new string for each line, so that the result shows what this line adds by itself.
        std::string single;
        CdrecordOutput::addInquiryLine(c.line, single);
        EXPECT_EQ(single, c.name) << c.line;
    }
}

using Settings = std::map<std::string, int>;

// Merges the defaults of every line of a recording into one map. A line may give several media or
// none, and a medium given more than once keeps the value of the last line that names it.
Settings capabilitiesOf(const std::string& fixture, bool dvdSupport, const std::string& name) {
    Settings settings;
    for (const std::string& line : fixtureLines(fixture)) {
        for (const auto& [medium, value] :
             CdrecordOutput::capabilityDefaults(line.c_str(), dvdSupport, name))
            settings[medium] = value;
    }
    return settings;
}

TEST(CdrecordCapabilities, RecordedDrivesGiveTheirMedia) {
    EXPECT_EQ(capabilitiesOf("cdrecord/real-prcap-lg-cd-writer.txt", true, "LG CD-RW CED-8083B"),
              (Settings{{"CD-R", 8}, {"CD-RW", 4}}));
    EXPECT_EQ(
        capabilitiesOf("cdrecord/real-prcap-wodim-dvd-writer.txt", true, "hp DVD-RAM GH80N"),
        (Settings{
            {"CD-R", 8}, {"CD-RW", 4}, {"DVD", 4}, {"DVD-R", 2}, {"DVD-RW", 2}, {"DVD-RAM", 2}}));
    // The same recording as before but with DVD support off: every DVD entry goes and the CD
    // speeds stay.
    EXPECT_EQ(capabilitiesOf("cdrecord/real-prcap-wodim-dvd-writer.txt", false, "hp DVD-RAM GH80N"),
              (Settings{{"CD-R", 8}, {"CD-RW", 4}}));
    // The recording is that of the plain CD writer from the first check, which gave no DVD media.
    // The DVD+R and DVD+RW entries therefore come from the drive name alone.
    EXPECT_EQ(capabilitiesOf("cdrecord/real-prcap-lg-cd-writer.txt", true, "_NEC DVD+RW ND-1100A"),
              (Settings{{"CD-R", 8}, {"CD-RW", 4}, {"DVD+R", 2}, {"DVD+RW", 2}}));
}

TEST(CdrecordCapabilities, LinesThatLookAlikeDoNotCount) {
    const char* lines[] = {
        "  Does not write CD-R media",
        "  Does read CD-R media",
        "  Does write multi speed       CD-RW media",
        "  Does not read DVD-ROM media",
        "  Does write DVD-RW media",  // only "DVD-R " with its blank counts
    };
    // DVD support is on and the name mentions no medium, so neither can be the reason for an empty
    // result or add an entry; the line itself has to be rejected.
    for (const char* line : lines)
        EXPECT_TRUE(CdrecordOutput::capabilityDefaults(line, true, "X").empty()) << line;
}

// The version is the first two words of the line, and text() joins them with one blank, dropping
// what follows. The test for a DVD build looks at both words but is case-sensitive in the second:
// "2.01.01a03-dvd" counts and "2.01-DVD" does not.
TEST(CdrecordVersion, ReadsTwoWordsAndRecognisesDvdBuilds) {
    struct {
        const char* line;
        const char* text;
        bool patched;
    } cases[] = {
        {"Cdrecord-Clone 2.01a38 (i686-pc-linux-gnu) Copyright (C) 1995-2004 Joerg Schilling",
         "Cdrecord-Clone 2.01a38", false},
        {"Cdrecord 2.00.3 (i686-pc-linux-gnu) Copyright (C) 1995-2002 J\xf6rg Schilling",
         "Cdrecord 2.00.3", false},
        {"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ",
         "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd", true},
        {"Cdrecord-ProDVD-ProBD-Clone 3.02a09 (x86_64-unknown-linux-gnu) Copyright",
         "Cdrecord-ProDVD-ProBD-Clone 3.02a09", true},
        {"cdrecord-dvd 2.0", "cdrecord-dvd 2.0", true},
        {"Cdrecord 2.01-DVD", "Cdrecord 2.01-DVD", false},  // only "dvd" counts in the second word
    };
    for (const auto& c : cases) {
        auto version = CdrecordOutput::parseVersionLine(c.line);
        ASSERT_TRUE(version) << c.line;
        EXPECT_EQ(version->text(), c.text) << c.line;
        EXPECT_EQ(version->patchedForDvd(), c.patched) << c.line;
    }
    // Two words are required; a program name alone gives no version.
    EXPECT_FALSE(CdrecordOutput::parseVersionLine("Cdrecord"));
    EXPECT_FALSE(CdrecordOutput::parseVersionLine(""));

    // Of the recorded banners only the plain cdrtools builds are original.
    std::map<std::string, int> patched;
    for (const std::string& line : fixtureLines("cdrecord/real-version-banners.txt")) {
        // rfind with position 0 matches only at the start, so this skips every line that is not a
        // banner.
        if (line.rfind("Cdrecord", 0) != 0)
            continue;
        auto banner = CdrecordOutput::parseVersionLine(line.c_str());
        ASSERT_TRUE(banner) << line;
        // Adding 0 still creates the entry. That is how the plain builds come to stand in the map
        // with a count of 0, which the comparison below expects.
        patched[banner->first] += banner->patchedForDvd() ? 1 : 0;
    }
    EXPECT_EQ(patched, (std::map<std::string, int>{
                           {"Cdrecord", 0},
                           {"Cdrecord-Clone", 0},
                           {"Cdrecord-ProDVD-ProBD-Clone", 4},
                           {"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version", 3}}));

    auto wodim = fixtureLines("cdrecord/real-version-wodim-1.1.11.txt");
    // at() throws if the fixture has no lines, where an index would read past the end.
    auto first = CdrecordOutput::parseVersionLine(wodim.at(0).c_str());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->patchedForDvd());
}

TEST(CdrecordHelp, FindsGracetimeAndTao) {
    // The same options go through the whole help text, so a flag set by one line must still be set
    // after the last.
    CdrecordOutput::HelpOptions options;
    for (const std::string& line : fixtureLines("cdrecord/real-help-wodim-1.1.11.txt"))
        CdrecordOutput::addHelpLine(line.c_str(), options);
    EXPECT_TRUE(options.gracetime);
    EXPECT_TRUE(options.tao);

    // Lines that resemble the wanted options must not set either flag: "gracetime=time" here and
    // "-dao" in place of the TAO option.
    CdrecordOutput::HelpOptions none;
    CdrecordOutput::addHelpLine("\tgracetime=time\tset the grace time", none);
    CdrecordOutput::addHelpLine("\t-dao\t\tWrite disk in SAO mode.", none);
    EXPECT_FALSE(none.gracetime);
    EXPECT_FALSE(none.tao);
}

}  // namespace
