// The image builder's argument list, built from the options alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Process.h"
#include "recording/CdrecordRuns.h"
#include "recording/Mkisofs.h"
#include "support/TestSupport.h"

using testsupport::TempDir;
using testsupport::writeFile;
using Args = std::vector<std::string>;

namespace {

// 9 March 2004, 14:07 local time.
time_t march9() {
    // tm_year counts from 1900 and tm_mon from 0, so 104 and 2 mean March 2004.
    struct tm t {};
    t.tm_year = 104;
    t.tm_mon = 2;
    t.tm_mday = 9;
    t.tm_hour = 14;
    t.tm_min = 7;
    // A negative tm_isdst lets mktime work out whether daylight saving applies; a fixed 0 or 1
    // could shift the hour in some time zones.
    t.tm_isdst = -1;
    return mktime(&t);
}

// Collects what addArguments appends without starting the program. The first argument is the
// program name and is dropped, so the expected lists begin with the first real option. Both
// iterators come from separate arguments() calls, which therefore have to refer to the same list.
Args argumentsFor(const Mkisofs::Setup& setup) {
    Process process("mkisofs");
    Mkisofs::addArguments(process, setup);
    return Args(process.arguments().begin() + 1, process.arguments().end());
}

// The smallest setup the tests share; each one changes only the fields it is about. Both isolinux
// sources name a file that does not exist in the temporary directory, so a test that needs a boot
// loader has to supply its own.
Mkisofs::Setup basic(const std::string& dir) {
    Mkisofs::Setup setup;
    setup.dataDirectory = dir;
    setup.mkisofsArgs = "-disable-deep-relocation";
    setup.preparer = "P";
    setup.publisher = "Q";
    setup.volumeID = "VOL";
    setup.isolinuxSources[0] = dir + "/none";
    setup.isolinuxSources[1] = dir + "/none";
    return setup;
}

// With the defaults the image goes to standard output, so there is no -o, and without session
// addresses there is neither -C nor -M.
TEST(MkisofsArguments, PlainSessionOnTheFly) {
    TempDir dir;
    Args expected = {"-disable-deep-relocation",
                     "-follow-links",
                     "-full-iso9660-filenames",
                     "-verbose",
                     "-gui",
                     "-volid",
                     "VOL",
                     "-preparer",
                     "P",
                     "-publisher",
                     "Q",
                     "."};
    EXPECT_EQ(argumentsFor(basic(dir.path())), expected);
}

TEST(MkisofsArguments, ImageFileNamesAndMultisession) {
    TempDir dir;
    Mkisofs::Setup setup = basic(dir.path());
    setup.hfs = setup.joliet = setup.rockRidge = true;
    setup.imageOnTheFly = false;
    setup.imageFile = "/spool/cdimage0.iso";
    setup.devArg = "0,0,0";
    setup.mediumType = "CD-RW";
    // Zero is a real session start here, not a sign that there is none: -C joins both addresses to
    // 0,12345.
    setup.lastSessionStart = 0;
    setup.nextWritableAddress = 12345;
    Args expected = {"-disable-deep-relocation",
                     "-hfs",
                     "-joliet",
                     "-follow-links",
                     "-full-iso9660-filenames",
                     "-rational-rock",
                     "-verbose",
                     "-gui",
                     "-o",
                     "/spool/cdimage0.iso",
                     "-volid",
                     "VOL",
                     "-preparer",
                     "P",
                     "-publisher",
                     "Q",
                     "-C",
                     "0,12345",
                     "-M",
                     "0,0,0",
                     "."};
    EXPECT_EQ(argumentsFor(setup), expected);
    // Hiding the old contents drops only -M, which would merge the earlier session's files; -C
    // stays, since the new session still has to know its address on the disc.
    setup.hideContents = true;
    Args hidden = argumentsFor(setup);
    EXPECT_EQ(std::count(hidden.begin(), hidden.end(), "-M"), 0);
    EXPECT_EQ(std::count(hidden.begin(), hidden.end(), "-C"), 1);
}

// An empty text falls back to the time, and the flag turns the colon into an underscore. Longer
// texts are cut to the ISO 9660 field sizes: 40 characters become 32 for the volume, and the
// publisher ends at 128.
TEST(MkisofsArguments, VolumeIDFromTimeAndCut) {
    EXPECT_EQ(Mkisofs::volumeIDText("", false, march9()), "2004-03-09 14:07");
    EXPECT_EQ(Mkisofs::volumeIDText("", true, march9()), "2004-03-09 14_07");
    EXPECT_EQ(Mkisofs::volumeIDText(std::string(40, 'v'), false, march9()), std::string(32, 'v'));
    EXPECT_EQ(Mkisofs::publisherText(march9(), std::string(200, 'u'), "Org").size(), 128u);
}

struct BootCase {
    long long size;
    std::vector<std::string> tail;  // after the catalog
};

class MkisofsBoot : public ::testing::TestWithParam<BootCase> {};

// truncate gives the file its size without writing data. 1474560 bytes is a 1.44 MB floppy,
// mkisofs's default emulation, so no option is added; 2 MB gets no emulation and 20 MB a hard
// disk.
TEST_P(MkisofsBoot, SizeDecidesEmulation) {
    TempDir dir;
    writeFile(dir.path() + "/boot.img", "");
    ASSERT_EQ(truncate((dir.path() + "/boot.img").c_str(), GetParam().size), 0);
    Mkisofs::Setup setup = basic(dir.path());
    setup.bootImage = "boot.img";
    Args args = argumentsFor(setup);
    Args expected = {"-disable-deep-relocation", "-eltorito-boot", "boot.img", "-eltorito-catalog",
                     "//boot.cat"};
    expected.insert(expected.end(), GetParam().tail.begin(), GetParam().tail.end());
    EXPECT_EQ(Args(args.begin(), args.begin() + static_cast<long>(expected.size())), expected);
    // The option right after the tail must be the next regular one, so a surplus emulation option
    // fails here even when the tail is empty.
    EXPECT_EQ(args[expected.size()], "-follow-links");
}

INSTANTIATE_TEST_SUITE_P(Sizes, MkisofsBoot,
                         ::testing::Values(BootCase{1474560, {}},
                                           BootCase{2 * 1024 * 1024, {"-no-emul-boot"}},
                                           BootCase{20 * 1024 * 1024, {"-hard-disk-boot"}}));

TEST(MkisofsArguments, IsolinuxLinkIsReplacedByACopy) {
    TempDir dir;
    mkdir((dir.path() + "/isolinux").c_str(), 0755);
    writeFile(dir.path() + "/isolinux/isolinux.cfg", "default linux\n");
    writeFile(dir.path() + "/system-isolinux.bin", "BOOTCODE");
    // With -boot-info-table mkisofs writes into the boot file itself, so a link left in place
    // would carry that write to its target. The copy has to replace the link, not go through it.
    ASSERT_EQ(symlink("/etc/passwd", (dir.path() + "/isolinux/isolinux.bin").c_str()), 0);
    Mkisofs::Setup setup = basic(dir.path());
    // The first source stays missing, so the copy has to come from the second.
    setup.isolinuxSources[1] = dir.path() + "/system-isolinux.bin";
    Args args = argumentsFor(setup);
    Args boot = {"-b",
                 "isolinux/isolinux.bin",
                 "-c",
                 "isolinux/boot.cat",
                 "-no-emul-boot",
                 "-boot-load-size",
                 "4",
                 "-boot-info-table"};
    EXPECT_EQ(Args(args.begin() + 1, args.begin() + 9), boot);
    EXPECT_EQ(testsupport::readFile(dir.path() + "/isolinux/isolinux.bin"), "BOOTCODE");
}

TEST(MkisofsPlaceholder, SectorGivesSizeAndName) {
    char sector[2048] = {};
    const char text[] = "///... 5000 notes.txt *";
    memcpy(sector, text, sizeof text - 1);
    std::string reply;
    long long size;
    ASSERT_TRUE(Mkisofs::placeholder(sector, reply, size));
    EXPECT_EQ(reply, "5000 notes.txt");
    // 5000 bytes take three sectors, (5000 + 2047) / 2048; the placeholder is the first of them,
    // so two more follow.
    EXPECT_EQ((size + 2047) / 2048 - 1, 2);
    sector[0] = 'x';
    EXPECT_FALSE(Mkisofs::placeholder(sector, reply, size));
}

// The extra arguments come right after the device. As closeCD is unset, -multi leaves the disc
// open, and the final "-" makes cdrecord read the image from standard input.
TEST(CdrecordArguments, WriteOnTheFlyInOrder) {
    CdrecordRuns::WriteSetup setup;
    setup.cdrecordArgs = "-eject";
    setup.wantsTAO = true;
    setup.burnFree = true;
    setup.dummy = true;
    setup.gracetime = 2;
    setup.speed = 8;
    setup.imageSectors = 300;
    Process cdrecord("cdrecord");
    cdrecord.addArg("dev=0,0,0");
    CdrecordRuns::addWriteArguments(cdrecord, setup);
    Args expected = {"cdrecord",   "dev=0,0,0",   "-eject",       "-tao",    "driveropts=burnfree",
                     "-dummy",     "gracetime=2", "-multi",       "speed=8", "-v",
                     "tsize=300s", "-waiti",      "padsize=212s", "-data",   "-"};
    EXPECT_EQ(cdrecord.arguments(), expected);
}

TEST(CdrecordArguments, OverburnImageAndAudio) {
    CdrecordRuns::WriteSetup setup;
    setup.overburn = true;
    setup.overburnSupportArgs = "-dao -overburn";
    setup.closeCD = true;
    setup.imageOnTheFly = false;
    setup.imageFile = "/spool/cdimage0.iso";
    Process data("cdrecord");
    data.addArg("dev=0,0,0");
    CdrecordRuns::addWriteArguments(data, setup);
    EXPECT_EQ(data.arguments(), (Args{"cdrecord", "dev=0,0,0", "-dao", "-overburn", "speed=1", "-v",
                                      "-data", "/spool/cdimage0.iso"}));
    // The same setup goes on to the audio case: closeCD is still set, so -multi stays away, while
    // the image file and the overburn arguments remain filled in but must not show up.
    setup.overburn = false;
    setup.payload = CdrecordRuns::WriteSetup::kAudio;
    setup.dao = true;
    setup.cdText = true;
    setup.tracks = {"/s/track001.wav", "/s/track002.wav"};
    Process audio("cdrecord");
    audio.addArg("dev=0,0,0");
    CdrecordRuns::addWriteArguments(audio, setup);
    EXPECT_EQ(audio.arguments(), (Args{"cdrecord", "dev=0,0,0", "speed=1", "-v", "-pad", "-dao",
                                       "-text", "-useinfo", "/s/track001.wav", "/s/track002.wav"}));
}

// The percentage is elapsed time over the estimate, 24 of 240 giving 10, and is capped at 100 once
// the estimate is exceeded. An estimate of zero must not divide: 12 then gives 5, as it would
// against 240.
TEST(CdrecordEstimates, BlankAndFixation) {
    EXPECT_EQ(CdrecordRuns::blankEstimate("fast", 0, 4), 82);
    EXPECT_EQ(CdrecordRuns::blankEstimate("all", 0, 4), 5760);
    EXPECT_EQ(CdrecordRuns::fixationPercent(24, 240), 10);
    EXPECT_EQ(CdrecordRuns::fixationPercent(300, 240), 100);
    EXPECT_EQ(CdrecordRuns::fixationPercent(12, 0), 5);
}

}  // namespace
