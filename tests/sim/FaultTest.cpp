// Faults queued with drivesimctl fire on the next tool run that can meet
// them, exactly once: the run after it behaves normally again.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "SimFixture.h"

using namespace simtest;

namespace {

// Tables of fault cases drive the simulated tools: a case prepares a drive, queues a fault with
// drivesimctl, and checks the exit status and output lines of the runs that follow. Faults looks
// at the run that meets the fault and at its repetition; AimedFaults adds a tool filter and a
// count; Hang starts the tool as a child process that has to be killed. Between runs the tests
// read the drive's pending list through show, so the use of a fault is checked apart from the
// tool's output. Placeholders such as @BIG@ stay in the tables until a test expands them.
struct Outcome {
    int status;
    // Regular expressions, each of which must match some line of the output. Literal dots,
    // brackets and plus signs need a double backslash in the tables.
    std::vector<std::string> present;
    // Regular expressions that no output line may match. They show that a run stopped early
    // enough, or that the repeated run is free of the fault.
    std::vector<std::string> absent;
};

struct FaultCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    const char* fault;
    std::vector<std::string> setup;  // a drivesimctl command, or empty
    const char* tool;
    std::vector<std::string> args;
    Outcome first;   // the run that meets the fault
    Outcome second;  // the same run once more
};

// -multi keeps the disc open, so the repeated run can write to the same disc. After a sense error
// that run even writes track 02, since the failed track stays. This list must be defined before
// kFaults, which copies it during static initialisation.
const std::vector<std::string> kCdWrite = {"dev=0,0,0", "gracetime=0", "-tao", "-multi",
                                           "-v",        "-data",       "@BIG@"};
const std::vector<std::string> kInquiry = {"dev=0,0,0", "-inq", "-V"};

// The second outcome depends on what the first run left behind, not just on the fault being gone.
// After the failed cdrdao copy the disc is no longer blank, so the repetition fails as well, with
// a different message. A fault also need not fail the run: may-not-fit, silent-fixation and
// becoming-ready end with status 0 and show in the text alone.
const FaultCase kFaults[] = {
    {"PowerCalibration",
     "pca",
     {"insert", "sr0", "CD-R"},
     "cdrecord",
     kCdWrite,
     {255,
      {"^Performing OPC\\.\\.\\.$", "^Sense Key: 0x3 Medium Error, Segment 0$",
       "^Sense Code: 0x73 Qual 0x03 \\(power calibration area error\\) Fru 0x0$",
       ": OPC failed\\.$"},
      {"^Track 01: +1 of"}},
     {0, {"^Fixating time:"}, {"power calibration"}}},
    {"MayNotFit",
     "may-not-fit",
     {"insert", "sr0", "CD-R"},
     "cdrecord",
     kCdWrite,
     {0, {": WARNING: Data may not fit on current disk\\.$", "Last chance to quit"}, {}},
     {0, {"^Fixating time:"}, {"may not fit"}}},
    {"NoSuchDeviceOnQuery",
     "no-such-device",
     {},
     "cdrecord",
     kInquiry,
     {255, {"No such device or address\\. Cannot send SCSI cmd via ioctl$"}, {"^Vendor_info"}},
     {0, {"^Vendor_info"}, {"No such device"}}},
    {"NoSuchDeviceOnWrite",
     "no-such-device",
     {"insert", "sr0", "CD-R"},
     "cdrecord",
     kCdWrite,
     {255, {"No such device or address\\. Cannot send SCSI cmd via ioctl$"}, {"^Fixating"}},
     {0, {"^Fixating time:"}, {"No such device"}}},
    {"NoSuchDeviceOnReadcd",
     "no-such-device",
     {"insert", "sr0", "CD-ROM", "--image", "@IMAGE@"},
     "readcd",
     {"dev=0,0,0", "f=@TMP@/read.iso"},
     {255, {"No such device"}, {}},
     {0, {"^Read 344\\.00 kB"}, {"No such device"}}},
    {"SenseErrorOnCdrecord",
     "sense-error",
     {"insert", "sr0", "CD-R"},
     "cdrecord",
     kCdWrite,
     {255,
      {"^Track 01: +1 of +3 MB written \\(fifo +[0-9]+%\\) \\[buf +[0-9]+%\\] +[0-9.]+x\\..*: "
       "Input/output error\\. write_g1: scsi sendcmd: no error$",
       "^Sense Key: 0x3 Medium Error, Segment 0$",
       "^Sense Code: 0x0C Qual 0x00 \\(write error\\) Fru 0x0$", ": A write error occured\\.$",
       "^write track data: error after [0-9]+ bytes$", "^Fixating time:"},
      {}},
     {0, {"^Track 02: +3 of +3 MB written"}, {"write error"}}},
    {"SenseErrorOnGrowisofs",
     "sense-error",
     {"insert", "sr0", "DVD+RW"},
     "growisofs",
     {"-Z", "@NODE0@=@BIG@"},
     {5,
      {"^:-\\[ WRITE@LBA=[0-9a-f]+h failed with SK=3h/ASC=0Ch/ACQ=00h\\]: Input/output error$",
       "^:-\\( write failed: Input/output error$"},
      {"^builtin_dd: .* out"}},
     {0, {": writing lead-out$"}, {"WRITE@LBA"}}},
    {"SenseErrorOnCdrdao",
     "sense-error",
     {"insert", "sr1", "CD-ROM", "--image", "@BIG@"},
     "cdrdao",
     {"copy", "-n", "--source-device", "0,1,0", "--device", "0,0,0"},
     {1,
      {"^Sense Code: 0x0C Qual 0x00 \\(write error\\)", "^ERROR: Write data failed\\.$"},
      {"finished successfully"}},
     {1, {"Inserted disk is not empty"}, {"Write data failed"}}},
    {"SilentFixation",
     "silent-fixation",
     {"insert", "sr0", "CD-R"},
     "cdrecord",
     kCdWrite,
     {0, {"^Fixating\\.\\.\\.$", "fifo had [0-9]+ puts"}, {"^Fixating time:"}},
     {0, {"^Fixating time:"}, {}}},
    {"GrowisofsBusy",
     "busy",
     {"insert", "sr0", "DVD+R"},
     "growisofs",
     {"-Z", "@NODE0@=@IMAGE@"},
     {144,
      {"^:-\\( unable to open64\\(\".*/sr0\",O_RDONLY\\): Device or resource busy$"},
      {"Executing"}},
     {0, {"^Executing 'builtin_dd"}, {"busy"}}},
    {"BecomingReady",
     "becoming-ready",
     {"insert", "sr0", "CD-R"},
     "cdrecord",
     kInquiry,
     {0,
      {"^Sense Code: 0x04 Qual 0x01 \\(logical unit is in process of becoming ready\\) Fru 0x0$"},
      {}},
     {0, {"^cmd finished"}, {"^Sense Code"}}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct. It has to stay in the namespace of FaultCase.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public SimFixture, public ::testing::WithParamInterface<FaultCase> {
protected:
    // Uses EXPECT throughout, so one run reports every missing or unwanted line at once; which
    // tells the first run from the second in the message.
    void check(const Merged& r, const Outcome& expected, const char* which) {
        EXPECT_EQ(r.status, expected.status) << which << " run\n" << r.out;
        for (const std::string& p : expected.present)
            EXPECT_TRUE(anyLine(r.out, p)) << which << " run lacks " << p << "\n" << r.out;
        for (const std::string& p : expected.absent)
            EXPECT_FALSE(anyLine(r.out, p)) << which << " run has " << p << "\n" << r.out;
    }
};

TEST_P(Faults, FireOnceOnTheNextRun) {
    const FaultCase& c = GetParam();
    if (!c.setup.empty())
        sim.ctl(expand(c.setup));
    // The fault goes to sr0 in every case, even where the setup command was for sr1.
    sim.ctl({"fault", "sr0", c.fault});
    // A case holds a single setup command, and the cdrdao case spends it on the master in sr1. The
    // blank target disc is therefore added here; inserting it must leave the queued fault pending,
    // as the next check confirms.
    if (std::string(c.tool) == "cdrdao")
        sim.ctl({"insert", "sr0", "CD-R"});
    EXPECT_NE(show("sr0").find(std::string("pending faults:  ") + c.fault), std::string::npos);
    check(sim.run(c.tool, expand(c.args)), c.first, "first");
    EXPECT_NE(show("sr0").find("pending faults:  none"), std::string::npos) << show("sr0");
    // Same command, same disc, nothing reset in between: the expectations must allow for what the
    // first run wrote.
    check(sim.run(c.tool, expand(c.args)), c.second, "second");
}

INSTANTIATE_TEST_SUITE_P(Drivesim, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SimFixture, NoSuchDeviceFloodsAWriteLongEnoughForARescan) {
    sim.ctl({"insert", "sr0", "CD-R"});
    sim.ctl({"fault", "sr0", "no-such-device"});
    Merged r = sim.run("cdrecord", expand(kCdWrite));
    // One queued fault must produce at least a dozen of these messages within a single run.
    EXPECT_GE(countMatches(r.out, "No such device or address\\. Cannot send SCSI cmd via ioctl"),
              12)
        << r.out;
}

// Two equal faults are not merged into one: each costs one run, and the third run on the same disc
// succeeds.
TEST_F(SimFixture, QueuedFaultsFireInTurn) {
    sim.ctl({"insert", "sr0", "CD-R"});
    sim.ctl({"fault", "sr0", "pca"});
    sim.ctl({"fault", "sr0", "pca"});
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(sim.run("cdrecord", expand(kCdWrite)).status, 255) << "run " << run;
    EXPECT_EQ(sim.run("cdrecord", expand(kCdWrite)).status, 0);
}

TEST_F(SimFixture, FaultsStayWithTheirDrive) {
    sim.ctl({"insert", "sr1", "CD-R"});
    sim.ctl({"fault", "sr0", "pca"});
    // The write goes to sr1 (0,1,0) while the fault waits on sr0, so it must succeed and leave the
    // fault pending.
    Merged other = sim.run("cdrecord", {"dev=0,1,0", "gracetime=0", "-tao", expand("@IMAGE@")});
    EXPECT_EQ(other.status, 0) << other.out;
    EXPECT_NE(show("sr0").find("pending faults:  pca"), std::string::npos);
}

// A fault aimed at one tool waits through the runs of the others: a job's
// cdrecord probes leave a growisofs fault for growisofs.
struct AimedCase {
    const char* name;
    const char* fault;
    const char* medium;
    const char* tool;   // as given to --tool
    const char* shown;  // the tool as the pending fault names it
    // The tool comes first, followed by its arguments, as in otherRun; the test splits them.
    std::vector<std::string> aimedRun;
    int aimedStatus;
    // Must appear in both aimed runs and must be absent from the run of the other tool.
    const char* aimedLine;
    std::vector<std::string> otherRun;  // a run of another tool that could meet it
};

// The second and third cases cover names that stand for another tool: a fault aimed at readom is
// listed as readcd and one for cdrecord-dummy as cdrecord, and it fires on the tool so listed.
const AimedCase kAimed[] = {
    {"BusyForGrowisofs",
     "busy",
     "DVD+R",
     "growisofs",
     "growisofs",
     {"growisofs", "-Z", "@NODE0@=@IMAGE@"},
     144,
     "^:-\\( unable to open64\\(\".*/sr0\",O_RDONLY\\): Device or resource busy$",
     {"cdrecord", "dev=0,0,0", "-inq", "-V"}},
    {"BusyForReadomAsReadcd",
     "busy",
     "CD-ROM",
     "readom",
     "readcd",
     {"readcd", "dev=0,0,0", "f=/dev/null"},
     255,
     "Device or resource busy",
     {"growisofs", "-Z", "@NODE0@=@IMAGE@"}},
    {"BusyForTheCdrecordDummy",
     "busy",
     "CD-R",
     "cdrecord-dummy",
     "cdrecord",
     {"cdrecord", "dev=0,0,0", "-inq"},
     255,
     "Device or resource busy\\. Cannot open SCSI driver\\.$",
     {"readcd", "dev=0,0,0", "f=/dev/null"}},
};

void PrintTo(const AimedCase& c, std::ostream* os) {
    *os << c.name;
}

class AimedFaults : public SimFixture, public ::testing::WithParamInterface<AimedCase> {};

TEST_P(AimedFaults, WaitForTheirToolAndFireAsOftenAsCounted) {
    const AimedCase& c = GetParam();
    if (std::string(c.medium) == "CD-ROM")
        sim.ctl({"insert", "sr0", c.medium, "--image", expand("@IMAGE@")});
    else
        sim.ctl({"insert", "sr0", c.medium});
    sim.ctl({"fault", "sr0", c.fault, "--tool", c.tool, "--count", "2"});
    const std::string entry = std::string(c.fault) + "@" + c.shown;
    // The count of 2 shows as two entries, for example "busy@growisofs, busy@growisofs". The
    // newline at the end of the pattern rules out a third.
    EXPECT_NE(show("sr0").find("pending faults:  " + entry + ", " + entry + "\n"),
              std::string::npos)
        << show("sr0");
    // The expanded list is kept in a variable because both iterators below must come from the same
    // vector.
    const std::vector<std::string> other = expand(c.otherRun);
    Merged passing = sim.run(other[0], {other.begin() + 1, other.end()});
    // Just the fault's own line is looked for. The status is not checked, since the other tool may
    // fail for reasons of its own, such as growisofs facing a CD-ROM.
    EXPECT_FALSE(anyLine(passing.out, c.aimedLine)) << passing.out;
    const std::vector<std::string> aimed = expand(c.aimedRun);
    for (int run = 1; run <= 2; ++run) {
        Merged r = sim.run(aimed[0], {aimed.begin() + 1, aimed.end()});
        EXPECT_EQ(r.status, c.aimedStatus) << "run " << run << "\n" << r.out;
        EXPECT_TRUE(anyLine(r.out, c.aimedLine)) << "run " << run << "\n" << r.out;
    }
    EXPECT_NE(show("sr0").find("pending faults:  none"), std::string::npos) << show("sr0");
    // A third run shows that the count is not exceeded, and that the two refused runs left the
    // disc usable.
    Merged after = sim.run(aimed[0], {aimed.begin() + 1, aimed.end()});
    EXPECT_EQ(after.status, 0) << after.out;
}

INSTANTIATE_TEST_SUITE_P(Drivesim, AimedFaults, ::testing::ValuesIn(kAimed),
                         [](const ::testing::TestParamInfo<AimedCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SimFixture, FaultCommandsThatCannotWorkAreRefused) {
    // These cover a tool that the fault cannot be aimed at, a count that is zero or not a number,
    // an option without its value, an unknown option and a surplus argument.
    const std::vector<std::vector<std::string>> refused = {
        {"fault", "sr0", "busy", "--tool", "mkisofs"},
        {"fault", "sr0", "busy", "--tool", "dvd+rw-format"},
        {"fault", "sr0", "pca", "--tool", "growisofs"},
        {"fault", "sr0", "busy", "--count", "0"},
        {"fault", "sr0", "busy", "--count", "two"},
        {"fault", "sr0", "busy", "--tool"},
        {"fault", "sr0", "busy", "--often"},
        {"fault", "sr0", "busy", "extra"},
    };
    for (const auto& args : refused) {
        Merged r = sim.run("drivesimctl", args);
        EXPECT_EQ(r.status, 2) << args.back() << "\n" << r.out;
    }
    // A refused command must not leave a fault behind, not even one whose name and drive were
    // valid.
    EXPECT_NE(show("sr0").find("pending faults:  none"), std::string::npos) << show("sr0");
}

// A hanging tool prints its first line and then waits until it is killed.
class Hang : public SimFixture, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Hang, ToolNeverEndsUntilKilled) {
    std::vector<std::string> run = expand(GetParam());
    sim.ctl({"insert", "sr0", "DVD+R"});
    sim.ctl({"fault", "sr0", "hang"});
    {
        // The inner block ends this child's lifetime before the same command is started again.
        Child child(sim, run[0], std::vector<std::string>(run.begin() + 1, run.end()));
        // Gives the tool time to end by itself, so that the running check means something.
        child.readFor(300);
        EXPECT_TRUE(child.running()) << run[0] << " ended although it should hang";
        kill(child.id(), SIGTERM);  // as the daemon stops a tool that timed out
        EXPECT_EQ(child.wait(), 128 + SIGTERM);
    }
    // Being killed does not put the fault back: it was used up when the tool met it.
    EXPECT_NE(show("sr0").find("pending faults:  none"), std::string::npos);
    Child again(sim, run[0], std::vector<std::string>(run.begin() + 1, run.end()));
    again.readFor(5000);
    // It matters that the tool ends, not how: the verify run, for one, compares an image with a
    // blank disc, so no status is expected.
    EXPECT_TRUE(again.endsWithin(5000)) << run[0] << " hangs a second time";
}

INSTANTIATE_TEST_SUITE_P(
    Drivesim, Hang,
    ::testing::Values(std::vector<std::string>{"cdrecord", "dev=0,0,0", "-inq"},
                      std::vector<std::string>{"growisofs", "-Z", "@NODE0@=@IMAGE@"},
                      std::vector<std::string>{"dvd+rw-mediainfo", "@NODE0@"},
                      std::vector<std::string>{"dvd+rw-format", "@NODE0@"},
                      std::vector<std::string>{"readcd", "dev=0,0,0", "f=/dev/null"},
                      std::vector<std::string>{"Dvlverify-dummy", "@IMAGE@", "@NODE0@"}),
    [](const ::testing::TestParamInfo<std::vector<std::string>>& info) {
        // The parameter is a bare argument list without a name, so the test name is built from the
        // tool. Characters that GoogleTest does not accept are dropped: "dvd+rw-format" becomes
        // "dvdrwformat". Two entries for the same tool would clash.
        std::string name;
        for (char c : info.param[0])
            if (isalnum(static_cast<unsigned char>(c)))
                name += c;
        return name;
    });

}  // namespace
