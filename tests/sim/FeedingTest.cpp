// The simulated cdrecord measures how its input keeps up with the drive: a
// feeder that stalls drains the fifo by what the drive wrote meanwhile, and a
// stall longer than fifo and drive buffer last is an underrun, paused by
// BURN-Free or failing the write. The drive runs at a tenth of real time, so
// a stall of a tenth of a second costs a second of drive time.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "SimFixture.h"

using namespace simtest;

namespace {

constexpr double kSpeedFactor = 0.1;
constexpr int kSpeed = 4;                       // 4x: 614400 bytes of drive time a second
constexpr double kFifoBytes = 1024 * 1024;      // fs=1m
constexpr long kInputBytes = 6 * 1024 * 1024;   // a second of real time at this speed
constexpr long kStallAfter = 3 * 1024 * 1024;   // when the buffers are full

struct StallCase {
    const char* name;
    double stallSeconds;  // real seconds the feeder stops after kStallAfter bytes
    bool burnfree;
    int status;
    bool underrun;  // the drive buffer ran dry
};

const StallCase kStalls[] = {
    {"KeepsUp", 0, false, 0, false},
    {"ShortStallDrainsTheFifo", 0.05, false, 0, false},
    {"LongerStallDrainsItFurther", 0.12, false, 0, false},
    {"StallBeyondTheBuffersLosesStreaming", 1.0, false, 255, true},
    {"StallBeyondTheBuffersIsBridgedByBurnFree", 1.0, true, 0, true},
};

int figure(const std::string& out, const std::string& pattern) {
    std::vector<std::string> m = search(out, pattern);
    EXPECT_GE(m.size(), 2u) << "no match for " << pattern << " in:\n" << out;
    return m.size() >= 2 ? std::stoi(m[1]) : -1;
}

class Feeding : public SimFixture, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Feeding, FiguresFollowTheFeeder) {
    const StallCase& c = GetParam();
    sim.ctl({"insert", "sr0", "CD-R"});
    const std::string input = sim.path("input.bin");
    {
        std::ofstream file(input, std::ios::binary);
        std::string block(64 * 1024, '\x5a');
        for (long written = 0; written < kInputBytes; written += static_cast<long>(block.size()))
            file << block;
    }
    std::string args = "dev=0,0,0 gracetime=0 -tao -nofix fs=1m speed=" + std::to_string(kSpeed) +
                       " tsize=" + std::to_string(kInputBytes) +
                       (c.burnfree ? " driveropts=burnfree" : "") + " -";
    std::string feeder = c.stallSeconds == 0 ? "cat '" + input + "'" :
                         "{ head -c " + std::to_string(kStallAfter) + " '" + input + "'; sleep " +
                         std::to_string(c.stallSeconds) + "; tail -c +" +
                         std::to_string(kStallAfter + 1) + " '" + input + "'; }";
    std::string script = feeder + " | '" + toolPath("cdrecord") + "' " + args + " 2>&1";
    auto environment = sim.env();
    environment["DRAVNEL_SIM_SPEED"] = std::to_string(kSpeedFactor);
    testsupport::RunResult r = testsupport::runProgram({"/bin/sh", "-c", script}, "", environment);

    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(anyLine(r.out, "loss of streaming"), c.underrun && !c.burnfree) << r.out;
    const int empty = figure(r.out, "fifo was ([0-9]+) times empty");
    const int minFill = figure(r.out, "min fill was ([0-9]+)%");
    if (c.underrun) {
        EXPECT_GE(empty, 1);
        EXPECT_EQ(minFill, 0);
    } else {
        EXPECT_EQ(empty, 0) << r.out;
        // What the drive wrote during the stall came out of the fifo.
        const double drained =
            c.stallSeconds / kSpeedFactor * kSpeed * 75 * 2048 / kFifoBytes * 100;
        const double expected = 100 - drained;
        EXPECT_LE(minFill, 100);
        EXPECT_GE(minFill, expected - 25) << r.out;
        if (c.stallSeconds > 0) {
            EXPECT_LE(minFill, expected + 10) << r.out;
        }
    }
    if (c.burnfree) {
        EXPECT_TRUE(anyLine(r.out, "^BURN-Free was 1 times used\\.$")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Drivesim, Feeding, ::testing::ValuesIn(kStalls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
