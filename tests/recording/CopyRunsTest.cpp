// The parts of reading, copying and verifying that need no drive: the cdrdao
// line parser, the volume size of a primary volume descriptor, the verify
// percentage and the argument lists of the two copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/Process.h"
#include "protocol/MediumInfo.h"
#include "recording/Cdrdao.h"
#include "recording/CdrecordRuns.h"

using Args = std::vector<std::string>;

namespace {

// One line of cdrdao output and the state the parser must be in after it. The written and total
// figures are compared only for a progress line, so the other cases leave them 0.
struct CdrdaoCase {
    const char* line;
    int kind;
    int written, total, buffer;
    // 1 once a line shows track 1 as data. 0 covers an audio first track as well as a line that
    // says nothing about it.
    int dataTrack;
};

class CdrdaoLine : public ::testing::TestWithParam<CdrdaoCase> {};

TEST_P(CdrdaoLine, ChangesState) {
    const CdrdaoCase& c = GetParam();
    MediumInfo medium;
    medium.dataTrack = 0;
    Cdrdao cdrdao(&medium);
    cdrdao.parseLine(c.line);
    EXPECT_EQ(cdrdao.lineKind(), c.kind);
    EXPECT_EQ(cdrdao.bufferFill(), c.buffer);
    if (c.kind == Cdrdao::kProgress) {
        EXPECT_EQ(cdrdao.writtenMB(), c.written);
        EXPECT_EQ(cdrdao.totalMB(), c.total);
    }
    EXPECT_EQ(medium.dataTrack.load(), c.dataTrack);
}

// Track rows are recognised by number and type, not by column: the padded row and the bare "1 DATA
// 0" both set the data track.
INSTANTIATE_TEST_SUITE_P(
    Lines, CdrdaoLine,
    ::testing::Values(
        CdrdaoCase{"Wrote 35 of 70 MB (Buffer 98%)", Cdrdao::kProgress, 35, 70, 98, 0},
        // cdrdao 1.2.4 as recorded: two buffer figures, the fill stays 100.
        CdrdaoCase{"Wrote 2 of 3 MB (Buffers 100%  99%).", Cdrdao::kProgress, 2, 3, 100, 0},
        CdrdaoCase{"Wrote 7 of 9 MB", Cdrdao::kProgress, 7, 9, 100, 0},
        CdrdaoCase{" 1      DATA    4      00:00:00(     0)     00:20:37(  1537)", Cdrdao::kOther,
                   0, 0, 100, 1},
        CdrdaoCase{"1 DATA 0", Cdrdao::kOther, 0, 0, 100, 1},
        // Only the first track decides.
        CdrdaoCase{" 2      DATA    4      00:22:37(  1687)", Cdrdao::kOther, 0, 0, 100, 0},
        CdrdaoCase{" 1      AUDIO   0      00:00:00(     0)", Cdrdao::kOther, 0, 0, 100, 0},
        CdrdaoCase{"Wrote 1537 blocks. Buffer fill min 96%/max 100%.", Cdrdao::kOther, 0, 0, 100,
                   0},
        CdrdaoCase{"ERROR: Write data failed.", Cdrdao::kOther, 0, 0, 100, 0}));

TEST(CdrdaoProgress, ReachesTheTotalOnlyWithTheLastLine) {
    Cdrdao cdrdao(nullptr);
    EXPECT_FALSE(cdrdao.reachedTotal());
    cdrdao.parseLine("Wrote 2 of 3 MB (Buffers 100%  99%).");
    EXPECT_FALSE(cdrdao.reachedTotal());
    // Other lines keep the progress seen.
    cdrdao.parseLine("1 DATA 0");
    cdrdao.parseLine("Wrote 3 of 3 MB (Buffers 100%  99%).");
    cdrdao.parseLine("Writing lead-out...");
    EXPECT_TRUE(cdrdao.reachedTotal());
    EXPECT_TRUE(cdrdao.copied(0));
    EXPECT_FALSE(cdrdao.copied(1));
}

TEST(CdrdaoFailure, LastMessageOrAPlainFailure) {
    Cdrdao silent(nullptr);
    EXPECT_FALSE(silent.copied(0));
    EXPECT_EQ(silent.failureMessage(), "cdrdao failed");
    Cdrdao failed(nullptr);
    for (const char* line : {"Wrote 1 of 3 MB (Buffer 98%)", "ERROR: Write data failed.", ""})
        failed.parseLine(line);
    EXPECT_FALSE(failed.copied(0));
    EXPECT_EQ(failed.failureMessage(), "ERROR: Write data failed.");
}

// A primary volume descriptor stating `blocks` of `blockSize` bytes.
std::string descriptor(uint32_t blocks, uint16_t blockSize, unsigned char type = 1) {
    std::string sector(2048, '\0');
    sector[0] = static_cast<char>(type);
    // The standard identifier fills bytes 1 to 5, right behind the type byte.
    memcpy(&sector[1], "CD001", 5);
    // Low byte first: 333000 is 0x514C8 and is stored as C8 14 05 00. The big-endian copy that ISO
    // 9660 keeps behind it stays zero, so the size must come from this half.
    for (int i = 0; i < 4; ++i)
        sector[80 + i] = static_cast<char>(blocks >> (8 * i));
    // The block size in the same order: 2048 is stored as 00 08.
    for (int i = 0; i < 2; ++i)
        sector[128 + i] = static_cast<char>(blockSize >> (8 * i));
    return sector;
}

// The result counts sectors of 2048 bytes, whatever the block size. It must be wider than 32 bits
// too: 0xFFFFFFFF sectors in a signed 32-bit result would read as -1, the answer for no
// descriptor.
TEST(VolumeSectors, FromBlocksAndBlockSizeIn64Bits) {
    auto sectors = [](const std::string& s) {
        return CdrecordRuns::volumeSectors(reinterpret_cast<const unsigned char*>(s.data()));
    };
    EXPECT_EQ(sectors(descriptor(333000, 2048)), 333000);
    // Blocks of 512 bytes count four to a sector.
    EXPECT_EQ(sectors(descriptor(4000, 512)), 1000);
    // The product overflows 32 bits.
    EXPECT_EQ(sectors(descriptor(0xFFFFFFFFu, 2048)), 0xFFFFFFFFLL);
    // A supplementary descriptor or the system area is none.
    EXPECT_EQ(sectors(descriptor(333000, 2048, 2)), -1);
    EXPECT_EQ(sectors(std::string(2048, '\0')), -1);
}

// The last two arguments differ by the blocks written. 35 MB are 17920 blocks of 2048 bytes, and
// 17920 of 36352 is 49.3 percent, cut to 49.
TEST(VerifyPercent, AgainstTheWrittenBlocks) {
    // 71 MB written: 36352 blocks of 2048 bytes.
    EXPECT_EQ(CdrecordRuns::verifyPercent(35, 2048, 359849, 359849 - 36352), 49);
    EXPECT_EQ(CdrecordRuns::verifyPercent(71, 2048, 359849, 359849 - 36352), 100);
    // Nothing known of the disc: 100 MB count as the whole.
    EXPECT_EQ(CdrecordRuns::verifyPercent(50, 2048, 0, 0), 50);
    // Here the difference would be negative, so the 100 MB fallback applies as it does for two
    // zeros.
    EXPECT_EQ(CdrecordRuns::verifyPercent(50, 2048, 1000, 2000), 50);
}

TEST(CopyArguments, CdrdaoInOrder) {
    CdrecordRuns::CdrdaoSetup setup;
    // One string with three blanks has to arrive as four separate arguments, placed after the
    // fixed copy options and before --simulate.
    setup.cdrdaoArgs = "--source-driver generic-mmc-raw --driver generic-mmc";
    setup.simulate = true;
    setup.speed = 8;
    setup.sourceDevArg = "0,1,0";
    setup.targetDevArg = "0,0,0";
    Process cdrdao("cdrdao");
    CdrecordRuns::addCdrdaoArguments(cdrdao, setup);
    // The comparison starts at the second entry, so the list holds just what follows the first.
    EXPECT_EQ(Args(cdrdao.arguments().begin() + 1, cdrdao.arguments().end()),
              (Args{"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
                    "generic-mmc", "--simulate", "--speed", "8", "-v", "2", "--source-device",
                    "0,1,0", "--device", "0,0,0"}));
}

TEST(CopyArguments, CdrecordWithTheMasterNode) {
    CdrecordRuns::WriteSetup setup;
    setup.cdrecordArgs = "-eject";
    setup.burnFree = true;
    setup.dummy = true;
    setup.gracetime = 3;
    setup.speed = 4;
    Process open("cdrecord");
    open.addArg("dev=0,0,0");
    CdrecordRuns::addCopyArguments(open, setup, "/dev/sr1");
    EXPECT_EQ(Args(open.arguments().begin() + 1, open.arguments().end()),
              (Args{"dev=0,0,0", "-eject", "driveropts=burnfree", "-dummy", "gracetime=3", "-multi",
                    "speed=4", "-v", "-isosize", "/dev/sr1"}));
    setup = CdrecordRuns::WriteSetup();
    setup.closeCD = true;
    setup.speed = 1;
    Process closed("cdrecord");
    closed.addArg("dev=0,0,0");
    CdrecordRuns::addCopyArguments(closed, setup, "/dev/sr1");
    EXPECT_EQ(Args(closed.arguments().begin() + 1, closed.arguments().end()),
              (Args{"dev=0,0,0", "speed=1", "-v", "-isosize", "/dev/sr1"}));
}

}  // namespace
