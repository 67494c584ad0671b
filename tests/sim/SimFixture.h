// A test with two simulated drives: sr0 at 0,0,0 writes CD and DVD media
// (its model names DVD+ writing), sr1 at 0,1,0 writes CD-R and CD-RW only.
// Inputs in the test directory: image.iso (a small ISO 9660 image, 172
// blocks), big.bin (3 MiB and 1000 bytes), track.wav (5 s of CD audio) and
// data/ (two files).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimTestSupport.h"

namespace simtest {

class SimFixture : public ::testing::Test {
protected:
    void SetUp() override;
    // Replaces @NODE0@, @NODE1@, @IMAGE@, @BIG@, @WAV@, @DIR@, @TMP@, @PID@.
    std::string expand(const std::string& text) const;
    std::vector<std::string> expand(const std::vector<std::string>& words) const;
    std::string show(const std::string& drive) const { return sim.ctl({"show", drive}); }

    SimDir sim;
};

}  // namespace simtest
