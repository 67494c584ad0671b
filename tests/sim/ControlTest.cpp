// drivesimctl and the drive state it manages: trays, the autoloader, the
// speed factor, device nodes, and safe concurrent updates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "SimFixture.h"

using namespace simtest;

namespace {

// Works the simulated drives through their command-line programs and checks exit statuses, printed
// text and the files left behind. A typical test prepares a drive with sim.ctl, acts on it as a
// user would with cdrecord through sim.run, and reads the outcome back with show. The drive's
// state has to outlast each command, because the next one builds on it. The autoloader tests also
// depend on order, since a written disc is exchanged only when a command looks at the drive after
// the eject.
class Control : public SimFixture {};

TEST_F(Control, TrayMovesWithEjectAndLoad) {
    sim.ctl({"insert", "sr0", "CD-R"});
    ASSERT_EQ(sim.run("cdrecord", {"dev=0,0,0", "-eject"}).status, 0);
    EXPECT_NE(show("sr0").find("tray:            open"), std::string::npos);
    // Without an autoloader this inquiry reports the open tray and leaves it to -load to close it.
    Merged open = sim.run("cdrecord", {"dev=0,0,0", "-inq", "-V"});
    EXPECT_TRUE(anyLine(open.out, "Qual 0x02 \\(medium not present - tray open\\)")) << open.out;
    ASSERT_EQ(sim.run("cdrecord", {"dev=0,0,0", "-load"}).status, 0);
    EXPECT_NE(show("sr0").find("tray:            closed"), std::string::npos);
    EXPECT_NE(show("sr0").find("medium:          CD-R, blank"), std::string::npos)
        << "the disc stays in the tray";
}

TEST_F(Control, QueriesCloseTheTrayAsTheRealToolsDo) {
    sim.ctl({"insert", "sr0", "CD-R", "--image", expand("@IMAGE@"), "--appendable"});
    sim.ctl({"open", "sr0"});
    Merged msinfo = sim.run("cdrecord", {"dev=0,0,0", "-msinfo"});
    // The last session starts at block 0. The next one starts at 11572: the image's 172 blocks
    // plus the 11400 that lead-out, lead-in and pregap take up after a first session.
    EXPECT_EQ(msinfo.out, "0,11572\n");
    EXPECT_NE(show("sr0").find("tray:            closed"), std::string::npos);
}

TEST_F(Control, AutoloaderReplacesWrittenDiscs) {
    sim.ctl({"autoload", "sr0", "CD-R"});
    EXPECT_NE(show("sr0").find("medium:          CD-R, blank"), std::string::npos)
        << "a closed empty tray gets a disc";
    Merged write = sim.run("cdrecord", {"dev=0,0,0", "gracetime=0", "-tao", expand("@IMAGE@")});
    ASSERT_EQ(write.status, 0) << write.out;
    ASSERT_EQ(sim.run("cdrecord", {"dev=0,0,0", "-eject"}).status, 0);
    // The next look at the drive finds a fresh blank disc behind a closed tray.
    Merged probe = sim.run("cdrecord", {"dev=0,0,0", "-inq", "-V"});
    EXPECT_TRUE(anyLine(probe.out, "^cmd finished")) << probe.out;
    EXPECT_FALSE(anyLine(probe.out, "^Sense Code")) << probe.out;
    EXPECT_NE(show("sr0").find("medium:          CD-R, blank"), std::string::npos) << show("sr0");
    EXPECT_NE(show("sr0").find("(1 discs taken out)"), std::string::npos) << show("sr0");
    // The file is named after the drive and the number of the disc taken out, here the first.
    std::string taken = testsupport::readFile(sim.stateDir() + "/out/sr0-1.iso");
    EXPECT_EQ(taken, testsupport::readFile(expand("@IMAGE@")));
    // A blank disc in an open tray is kept: the autoloader only closes it.
    ASSERT_EQ(sim.run("cdrecord", {"dev=0,0,0", "-eject"}).status, 0);
    sim.run("cdrecord", {"dev=0,0,0", "-inq"});
    // The count is still 1; another exchange would have made it 2.
    EXPECT_NE(show("sr0").find("(1 discs taken out)"), std::string::npos) << show("sr0");
    // Has to come before the tray is emptied and closed, because an active autoloader puts a disc
    // into a closed empty tray.
    sim.ctl({"autoload", "sr0", "off"});
    sim.ctl({"remove-medium", "sr0"});
    sim.ctl({"close", "sr0"});
    EXPECT_NE(show("sr0").find("medium:          none"), std::string::npos) << show("sr0");
}

// The autoloader copies a written disc out to out/ and leaves the drive's
// node empty: a plain node keeps its mode, a node that is a symbolic link
// stays one (its target emptied).
struct TakenOutCase {
    // Becomes the end of the test's name, where googletest accepts only letters, digits and
    // underscores.
    const char* name;
    bool linkedNode;
};

class AutoloaderNode : public SimFixture, public ::testing::WithParamInterface<TakenOutCase> {};

TEST_P(AutoloaderNode, TakenOutDiscKeepsTheBytesAndEmptiesTheNode) {
    const std::string node = sim.path("node");
    const std::string target = sim.path("node-target");
    if (GetParam().linkedNode) {
        // The link and its empty target exist before the drive is created, so the drive has to
        // take over a node that is already there.
        testsupport::writeFile(target, "");
        ASSERT_EQ(symlink(target.c_str(), node.c_str()), 0);
    }
    sim.ctl({"create", "writer", "--dev", "1,0,0", "--node", node});
    // chmod follows a symbolic link, so in the linked case the mode lands on the target.
    ASSERT_EQ(chmod(node.c_str(), 0666), 0);  // wider than the umask lets a new file be
    sim.ctl({"autoload", "writer", "CD-R"});
    Merged write = sim.run("cdrecord", {"dev=1,0,0", "gracetime=0", "-tao", expand("@IMAGE@")});
    ASSERT_EQ(write.status, 0) << write.out;
    ASSERT_EQ(sim.run("cdrecord", {"dev=1,0,0", "-eject"}).status, 0);
    // This query triggers the exchange; its own output does not matter here.
    sim.run("cdrecord", {"dev=1,0,0", "-inq"});

    EXPECT_EQ(testsupport::readFile(sim.stateDir() + "/out/writer-1.iso"),
              testsupport::readFile(expand("@IMAGE@")));
    struct stat st;
    // lstat examines the node itself and shows whether it is still a link. The stat below follows
    // it to the file with the bytes, whose size must be 0 and whose mode must have survived; a
    // file newly created under a usual umask would lack some of the 0666 bits.
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), GetParam().linkedNode);
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_NE(show("writer").find("medium:          CD-R, blank"), std::string::npos)
        << show("writer");
}

INSTANTIATE_TEST_SUITE_P(Nodes, AutoloaderNode,
                         ::testing::Values(TakenOutCase{"PlainFile", false},
                                           TakenOutCase{"SymbolicLink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Control, ShowDescribesTheDisc) {
    sim.ctl({"insert", "sr0", "CD-RW", "--image", expand("@IMAGE@"), "--appendable"});
    sim.ctl({"fault", "sr0", "silent-fixation=30"});
    // The numbers hang together: 172 used blocks are blocks 0 to 171, and the next session begins
    // at 172 + 11400 = 11572.
    std::string text = show("sr0");
    for (const char* line :
         {"drive sr0", "  device argument: 0,0,0",
          "  identity:        'DRAVNEL' 'DVD+-RW SIM-16' '1.00'",
          "  writes:          CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW",
          "  medium:          CD-RW, written, 1 session, appendable, 359849 blocks, 172 used, "
          "erasable",
          "  next session:    block 11572", "  track  1:        session 1, blocks 0-171, data",
          "  pending faults:  silent-fixation=30"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    std::string list = sim.ctl({"list"});
    EXPECT_NE(list.find("sr1        0,1,0        tray closed medium none"), std::string::npos)
        << list;
}

TEST_F(Control, SpeedFactorIsSavedAndTheEnvironmentWins) {
    sim.ctl({"speed", "0.25"});
    // An empty variable counts as not set, so the saved 0.25 shows through; the 0.5 in the next
    // call overrides it.
    EXPECT_EQ(sim.run("drivesimctl", {"speed"}, "", {{"DRAVNEL_SIM_SPEED", ""}}).out, "0.25\n");
    EXPECT_EQ(sim.run("drivesimctl", {"speed"}, "", {{"DRAVNEL_SIM_SPEED", "0.5"}}).out, "0.5\n");
    EXPECT_EQ(sim.run("drivesimctl", {"speed", "fast"}).status, 2);
}

TEST_F(Control, DriveWithItsOwnDeviceNode) {
    std::string node = sim.path("sr7");
    sim.ctl({"create", "writer", "--dev", "1,0,0", "--node", node, "--writes", "CD-R", "--model",
             "CD-R SIM-8"});
    sim.ctl({"insert", "writer", "CD-R"});
    // cdrecord also accepts the device node as its dev= argument.
    Merged r = sim.run("cdrecord", {"dev=" + node, "gracetime=0", "-tao", expand("@IMAGE@")});
    ASSERT_EQ(r.status, 0) << r.out;
    // The node file is the disc's storage, so after the write it holds exactly the bytes of the
    // image.
    EXPECT_EQ(testsupport::readFile(node), testsupport::readFile(expand("@IMAGE@")));
    Merged scan = sim.run("cdrecord", {"-scanbus"});
    EXPECT_TRUE(anyLine(scan.out, "^scsibus1:$")) << scan.out;
    // The name fields are padded to the SCSI inquiry widths of 8 and 16 characters, and 100 is bus
    // 1 times 100 plus target 0.
    EXPECT_TRUE(anyLine(scan.out, "^\t1,0,0\t100\\) 'DRAVNEL ' 'CD-R SIM-8      '")) << scan.out;
    sim.ctl({"remove", "writer"});
    EXPECT_TRUE(testsupport::fileExists(node)) << "a node the user named is left in place";
    // The drive is gone although its node remains, so asking for it fails with 1 and not with the
    // usage status 2.
    EXPECT_EQ(sim.run("drivesimctl", {"show", "writer"}).status, 1);
}

TEST_F(Control, ConcurrentUpdatesAreNotLost) {
    // Each thread adds one "pca" fault, so 24 run at once, 12 per drive. An update that read the
    // state before another had saved its own would drop a fault and leave fewer than 12.
    const int perDrive = 12;
    std::vector<std::thread> threads;
    for (int i = 0; i < perDrive; ++i)
        for (const char* drive : {"sr0", "sr1"})
            threads.emplace_back([this, drive] {
                sim.run("drivesimctl", {"fault", drive, "pca"});
            });
    // All threads must have finished before the faults are counted.
    for (std::thread& t : threads)
        t.join();
    for (const char* drive : {"sr0", "sr1"})
        EXPECT_EQ(countMatches(show(drive), "pca"), perDrive) << show(drive);
}

TEST_F(Control, UsageErrorsAndFailuresHaveTheirStatus) {
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 stands for a malformed command and 1 for a well-formed one that cannot be carried
    // out: "insert sr0" lacks its medium and gives 2, while "insert nothere CD-R" is complete but
    // names no existing drive and gives 1.
    const Row rows[] = {
        {{"frobnicate"}, 2},
        {{"create"}, 2},
        {{"create", "bad name"}, 2},
        {{"create", "sr0"}, 1},
        {{"insert", "sr0"}, 2},
        {{"insert", "nothere", "CD-R"}, 1},
        {{"open", "nothere"}, 1},
        {{"fault", "sr0", "pca=3"}, 2},
        {{"autoload", "sr1", "DVD+R"}, 1},
        {{"autoload", "sr0", "CD-ROM"}, 2},
        {{"faults", "sr0", "--clear"}, 0},
        {{"help"}, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(sim.run("drivesimctl", row.args).status, row.status) << row.args[0];
}

TEST_F(Control, UnknownProgramNameExplainsItself) {
    Merged r = sim.run("drivesim", {});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("drivesim --as=NAME"), std::string::npos) << r.out;
    // The option selects the tool to act as, so the same program that refused under its own name
    // now succeeds.
    EXPECT_EQ(sim.run("drivesim", {"--as=cdrecord", "-version"}).status, 0);
}

}  // namespace
