// The record of the tool runs: one line per run of a drive tool with the
// name it was started under and its arguments, as the tool received them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"

using namespace simtest;

namespace {

std::vector<std::string> recordedRuns(const SimDir& sim) {
    std::vector<std::string> lines;
    const std::string path = sim.stateDir() + "/runs";
    if (!testsupport::fileExists(path))
        return lines;
    const std::string text = testsupport::readFile(path);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

TEST_F(SimFixture, EveryDriveToolRunIsRecordedWithItsArguments) {
    const size_t before = recordedRuns(sim).size();  // drivesimctl runs are not recorded
    EXPECT_EQ(before, 0u);
    sim.ctl({"insert", "sr0", "DVD+RW"});
    sim.run("growisofs-dummy", {"-Z", expand("@NODE0@=@IMAGE@"), "-dry-run", "-speed=4"});
    sim.run("dvd+rw-mediainfo", {expand("@NODE0@")});
    sim.run("cdrecord", {"dev=0,0,0", "-inq", "a\tb\\c\nd"});
    EXPECT_EQ(recordedRuns(sim),
              (std::vector<std::string>{
                  "growisofs-dummy\t-Z\t" + expand("@NODE0@=@IMAGE@") + "\t-dry-run\t-speed=4",
                  "dvd+rw-mediainfo\t" + expand("@NODE0@"),
                  "cdrecord\tdev=0,0,0\t-inq\ta\\tb\\\\c\\nd"}));
}

TEST_F(SimFixture, AFullRecordMakesWayForANewOne) {
    const std::string full(1024 * 1024, 'x');
    testsupport::writeFile(sim.stateDir() + "/runs", full);
    sim.run("dvd+rw-mediainfo", {expand("@NODE0@")});
    EXPECT_EQ(recordedRuns(sim),
              std::vector<std::string>{"dvd+rw-mediainfo\t" + expand("@NODE0@")});
    EXPECT_TRUE(testsupport::readFile(sim.stateDir() + "/runs.1") == full);
}

}  // namespace
