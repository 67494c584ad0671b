// What the simulated tools leave on the disc: written bytes land in the device
// node file, sessions add up as on a real disc, and the real ISO 9660 tools
// read the result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "SimFixture.h"

using namespace simtest;

namespace {

// Drives the simulated burning tools and then checks what is on the disc, both as raw bytes of the
// device node file and as the state that show prints. A test inserts a medium with sim.ctl, runs
// tools through the helpers here and reads the result back with readFile, isoinfo or msinfo. The
// disc keeps its state between runs, so the steps of a test depend on their order: the medium
// comes first, and a later session builds on the address an earlier one left. NofixThenFix
// separates writing a track from fixating its session and runs under two cdrecord profiles.
class DiscContent : public SimFixture {
protected:
    void needTools() {
        if (!onPath("genisoimage") || !onPath("isoinfo"))
            GTEST_SKIP() << "genisoimage/isoinfo are not installed";
    }
    // An ISO image of a directory, built by the real image builder.
    std::string image(const std::string& dir, const std::string& name,
                      const std::vector<std::string>& more = {}) {
        // The first word after the script becomes $0, so the shell replaces itself with mkisofs
        // and passes the rest on as "$@". The exit status is then the tool's own, and 2>&1 puts
        // its error text into r.out for the failure message.
        std::vector<std::string> argv = {"/bin/sh",           "-c",     "exec \"$0\" \"$@\" 2>&1",
                                         toolPath("mkisofs"), "-quiet", "-R"};
        // Extra options go in before -o and the directory, so that the source path stays the last
        // argument.
        argv.insert(argv.end(), more.begin(), more.end());
        argv.insert(argv.end(), {"-o", sim.path(name), dir});
        testsupport::RunResult r = testsupport::runProgram(argv, "", sim.env());
        EXPECT_EQ(r.status, 0) << r.out;
        return sim.path(name);
    }
    std::string isoinfo(const std::vector<std::string>& args) {
        // Here the trailing "isoinfo" merely fills $0; the script itself names the program, which
        // the shell finds through PATH. The exit status is dropped, so a failed listing shows up
        // as missing file names in the returned text.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec isoinfo \"$@\" 2>&1", "isoinfo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runProgram(argv).out;
    }
    // Returns void because ASSERT_EQ leaves the function with a plain return. Callers pass just
    // what differs from the common options; placeholders in the arguments are expanded before the
    // run.
    void write(const std::vector<std::string>& extra, int status = 0) {
        std::vector<std::string> args = {"dev=0,0,0", "gracetime=0", "-tao", "speed=8", "-v"};
        args.insert(args.end(), extra.begin(), extra.end());
        Merged r = sim.run("cdrecord", expand(args));
        ASSERT_EQ(r.status, status) << r.out;
    }
    std::string msinfo() {
        Merged r = sim.run("cdrecord", {"dev=0,0,0", "-msinfo"});
        // One string serves both outcomes: the address pair on success, or the tool's message
        // behind "failed: ", which the closed-disc check searches.
        return r.status == 0 ? r.out : "failed: " + r.out;
    }
};

TEST_F(DiscContent, WrittenDataDiscIsAnIsoImageWithTheFiles) {
    needTools();
    std::string iso = image(sim.path("data"), "data.iso");
    sim.ctl({"insert", "sr0", "CD-R"});
    write({"-data", iso});
    std::string listing = isoinfo({"-R", "-l", "-i", sim.node("sr0")});
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("random.bin"), std::string::npos) << listing;
    std::string disc = testsupport::readFile(sim.node("sr0")), source = testsupport::readFile(iso);
    // Just the first source.size() bytes are compared, so whatever the device file may hold beyond
    // the image does not matter.
    EXPECT_EQ(disc.substr(0, source.size()), source);
    EXPECT_NE(show("sr0").find("CD-R, written, 1 session, closed"), std::string::npos)
        << show("sr0");
}

TEST_F(DiscContent, MultiAppendsASessionReadableWithMsinfo) {
    needTools();
    sim.ctl({"insert", "sr0", "CD-R"});
    write({"-multi", "-data", image(sim.path("data"), "s1.iso")});
    std::string first = msinfo();
    // The result holds the whole match and then one entry per group, so one group gives size 2.
    // The pair reads "start of the last session, next writable address"; after one session the
    // start is 0.
    std::vector<std::string> m = search(first, "^0,([0-9]+)$");
    ASSERT_EQ(m.size(), 2u) << first;
    std::string nwa = m[1];
    // The second session, built against the first through the mkisofs front end.
    mkdir(sim.path("more").c_str(), 0755);
    testsupport::writeFile(sim.path("more/second.txt"), "second session\n");
    // -C tells mkisofs where the old session starts and where the new one will lie, and -M lets it
    // read the old directory tree from the drive. The second argument must be the address just
    // reported, because the image's block numbers are absolute on the disc.
    std::string second = image(sim.path("more"), "s2.iso", {"-C", "0," + nwa, "-M", "0,0,0"});
    write({"-multi", "-data", second});
    std::string next = msinfo();
    m = search(next, "^([0-9]+),([0-9]+)$");
    ASSERT_EQ(m.size(), 3u) << next;
    // The address that was next writable before the second write is now the start of the last
    // session.
    EXPECT_EQ(m[1], nwa);
    // Converted to numbers because strings would compare digit by digit: "9000" sorts after
    // "12000".
    EXPECT_GT(std::stol(m[2]), std::stol(nwa));
    Merged toc = sim.run("cdrecord", {"dev=0,0,0", "-toc"});
    EXPECT_TRUE(anyLine(toc.out, "^first: 1 last 2$")) << toc.out;
    EXPECT_TRUE(anyLine(toc.out, "^track:   2 lba: +" + nwa + " ")) << toc.out;
    // -T makes isoinfo start from the session at nwa. Its tree must also name the first session's
    // files, which shows that the merge with -M worked.
    std::string listing = isoinfo({"-R", "-l", "-T", nwa, "-i", sim.node("sr0")});
    for (const char* name : {"hello.txt", "random.bin", "second.txt"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    // A last session without -multi closes the disc.
    write({"-data", sim.path("image.iso")});
    EXPECT_NE(msinfo().find("Cannot read first writable address"), std::string::npos);
}

TEST_F(DiscContent, GrowisofsAddsSessionsToDvdPlusR) {
    needTools();
    sim.ctl({"insert", "sr0", "DVD+R"});
    ASSERT_EQ(sim.run("growisofs", {"-Z", sim.node("sr0"), "-R", sim.path("data")}).status, 0);
    mkdir(sim.path("more").c_str(), 0755);
    testsupport::writeFile(sim.path("more/second.txt"), "second\n");
    Merged r = sim.run(
        "growisofs", {"-M", sim.node("sr0"), "-use-the-force-luke=notray", "-R", sim.path("more")});
    ASSERT_EQ(r.status, 0) << r.out;
    // The address pair is taken from the mkisofs command line that growisofs prints, so the later
    // checks need no fixed block number.
    std::vector<std::string> m = search(r.out, " -C ([0-9]+),([0-9]+) -M /dev/fd/3 ");
    ASSERT_EQ(m.size(), 3u) << r.out;
    EXPECT_EQ(m[1], "0");
    std::string start = m[2];
    Merged info = sim.run("dvd+rw-mediainfo", {sim.node("sr0")});
    EXPECT_TRUE(anyLine(info.out, "^ Disc status: +appendable$")) << info.out;
    // The start address given to mkisofs must be where the drive says the track begins. The star
    // is escaped because it is literal text here.
    EXPECT_TRUE(anyLine(info.out, "^ Track Start Address: +" + start + "\\*2KB$")) << info.out;
    std::string listing = isoinfo({"-R", "-l", "-T", start, "-i", sim.node("sr0")});
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("second.txt"), std::string::npos) << listing;
}

TEST_F(DiscContent, GrowisofsGrowsTheFileSystemOfADvdPlusRw) {
    needTools();
    sim.ctl({"insert", "sr0", "DVD+RW"});
    ASSERT_EQ(sim.run("dvd+rw-format", {sim.node("sr0")}).status, 0);
    ASSERT_EQ(sim.run("growisofs", {"-Z", sim.node("sr0"), "-R", sim.path("data")}).status, 0);
    mkdir(sim.path("more").c_str(), 0755);
    testsupport::writeFile(sim.path("more/second.txt"), "second\n");
    Merged r = sim.run("growisofs", {"-M", sim.node("sr0"), "-R", sim.path("more")});
    ASSERT_EQ(r.status, 0) << r.out;
    // The first number is 16, where the write-once DVD+R test has 0. Sector 16 is where the ISO
    // 9660 volume descriptors begin. The second number is left open since it depends on the image
    // size.
    EXPECT_TRUE(anyLine(r.out, " -C 16,[0-9]+ -M /dev/fd/3 ")) << r.out;
    // One growing file system: the whole disc lists both sessions' files.
    std::string listing = isoinfo({"-R", "-l", "-i", sim.node("sr0")});
    EXPECT_NE(listing.find("hello.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("second.txt"), std::string::npos) << listing;
}

TEST_F(DiscContent, DummyWriteLeavesTheDiscBlank) {
    sim.ctl({"insert", "sr0", "CD-R"});
    write({"-dummy", "-data", sim.path("big.bin")});
    EXPECT_NE(show("sr0").find("CD-R, blank"), std::string::npos) << show("sr0");
    // The device file is checked apart from the reported state, so a dummy run that left bytes
    // behind would fail even if the disc still called itself blank.
    EXPECT_EQ(testsupport::readFile(sim.node("sr0")).size(), 0u);
}

TEST_F(DiscContent, StandardInputTrackIsPaddedToTsize) {
    sim.ctl({"insert", "sr0", "CD-R"});
    std::string data(5000, 'd');
    Merged r =
        sim.run("cdrecord",
                {"dev=0,0,0", "gracetime=0", "-tao", "tsize=3s", "padsize=2s", "-data", "-"}, data);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string disc = testsupport::readFile(sim.node("sr0"));
    // tsize fills the 5000 bytes up to 3 sectors (6144), and padsize adds 2 more (4096), which
    // makes 10240 bytes or 5 sectors. The last 5240 bytes must therefore be zero. The two run-out
    // blocks count in the block range 0-6 below but add nothing to the file.
    ASSERT_EQ(disc.size(), 5u * 2048);
    EXPECT_EQ(disc.substr(0, 5000), data);
    EXPECT_EQ(disc.substr(5000), std::string(5 * 2048 - 5000, '\0'));
    EXPECT_NE(show("sr0").find("blocks 0-6, data"), std::string::npos)
        << show("sr0");  // 5 blocks and the run-out
}

TEST_F(DiscContent, CopiesCarryTheMasterBytes) {
    // The master sits in sr1, addressed as 0,1,0, and the blank disc in sr0, addressed as 0,0,0.
    // Swapping the two would make the copy read from the blank.
    sim.ctl({"insert", "sr1", "CD-ROM", "--image", sim.path("big.bin")});
    sim.ctl({"insert", "sr0", "CD-R"});
    Merged r = sim.run(
        "cdrdao", {"copy", "-n", "--on-the-fly", "--source-device", "0,1,0", "--device", "0,0,0"});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string master = testsupport::readFile(sim.path("big.bin"));
    EXPECT_EQ(testsupport::readFile(sim.node("sr0")).substr(0, master.size()), master);
    EXPECT_NE(show("sr0").find("written, 1 session, closed"), std::string::npos);
    Merged verify = sim.run("Dvlverify-dummy", {sim.path("big.bin"), sim.node("sr0")});
    EXPECT_EQ(verify.status, 0) << verify.out;
}

TEST_F(DiscContent, BlankingRemovesSessions) {
    sim.ctl({"insert", "sr0", "CD-RW"});
    // The first write needs -multi so that the disc stays open for the second; with it on the
    // second as well, the disc is still appendable after one session is blanked.
    write({"-multi", "-data", sim.path("image.iso")});
    write({"-multi", "-data", sim.path("image.iso")});
    ASSERT_NE(show("sr0").find("2 sessions"), std::string::npos) << show("sr0");
    // blank=session takes away just the last session, so two become one and the disc stays
    // appendable. blank=fast below then empties the disc whatever is left on it.
    ASSERT_EQ(sim.run("cdrecord", {"dev=0,0,0", "blank=session", "gracetime=0"}).status, 0);
    EXPECT_NE(show("sr0").find("written, 1 session, appendable"), std::string::npos) << show("sr0");
    ASSERT_EQ(sim.run("cdrecord", {"dev=0,0,0", "blank=fast", "gracetime=0"}).status, 0);
    EXPECT_NE(show("sr0").find("CD-RW, blank"), std::string::npos) << show("sr0");
    EXPECT_EQ(testsupport::readFile(sim.node("sr0")).size(), 0u);
}

TEST_F(DiscContent, ReadcdSendsTheSectorsToStandardOutput) {
    sim.ctl({"insert", "sr0", "CD-ROM", "--image", sim.path("big.bin")});
    // f=- sends the sectors to standard output, so the streams must be kept apart: merged messages
    // would corrupt the bytes compared below.
    testsupport::RunResult r = sim.runSplit("readcd", {"dev=0,0,0", "sectors=16-1000", "f=-"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string master = testsupport::readFile(sim.path("big.bin"));
    // The end of the range is exclusive: sectors 16 to 999 are 984 sectors, or 2015232 bytes,
    // starting at byte 32768. The capacity below is that of the whole disc, not of the range.
    EXPECT_EQ(r.out, master.substr(16 * 2048, (1000 - 16) * 2048));
    EXPECT_NE(r.err.find("Capacity: 1537 Blocks"), std::string::npos) << r.err;
}

TEST_F(DiscContent, VerifyComparesADirectoryFileByFile) {
    needTools();
    sim.ctl({"insert", "sr0", "CD-R"});
    write({"-data", image(sim.path("data"), "data.iso", {"-gui"})});
    Merged same = sim.run("Dvlverify-dummy", {"maxSpeed=16", sim.path("data"), sim.node("sr0")});
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_TRUE(anyLine(same.out, "^0 MB, 0 errors$")) << same.out;
    // The source changes after the disc was written, so the disc still holds the old random.bin of
    // 200000 bytes against 7 now, and lacks new.txt. That makes exactly two errors.
    testsupport::writeFile(sim.path("data/random.bin"), "changed");
    testsupport::writeFile(sim.path("data/new.txt"), "not on the disc");
    Merged changed = sim.run("Dvlverify-dummy", {sim.path("data"), sim.node("sr0")});
    EXPECT_EQ(changed.status, 1) << changed.out;
    EXPECT_EQ(countMatches(changed.out, "(^|\n)error: "), 2) << changed.out;
    EXPECT_TRUE(anyLine(changed.out, "^error: new\\.txt: not found on the disc$")) << changed.out;
    EXPECT_TRUE(
        anyLine(changed.out, "^error: random\\.bin: 200000 bytes on the disc, 7 in the source$"))
        << changed.out;
}

TEST_F(DiscContent, AWriteStoppedBySignalKeepsWhatReachedTheDisc) {
    sim.ctl({"insert", "sr0", "CD-R"});
    // At speed 1 and factor 0.05 a megabyte takes about a third of a second.
    Child writer(sim, "cdrecord",
                 {"dev=0,0,0", "gracetime=0", "-tao", "speed=1", "-data", sim.path("big.bin")},
                 {{"DRAVNEL_SIM_SPEED", "0.05"}});
    std::string out;
    // Polls in short steps and stops as soon as the first megabyte is reported, so the signal
    // arrives in mid-write. The limit of 50 reads keeps a stuck tool from blocking the test.
    for (int i = 0; i < 50 && out.find("1 of    3 MB written") == std::string::npos; ++i)
        out += writer.readFor(100);
    ASSERT_NE(out.find("1 of    3 MB written"), std::string::npos) << out;
    EXPECT_EQ(out.find("Fixating"), std::string::npos) << "the write should still be running";
    kill(writer.id(), SIGTERM);
    // A child ended by a signal is reported the way a shell does it, as 128 plus the signal
    // number.
    EXPECT_EQ(writer.wait(), 128 + SIGTERM);
    std::string state = show("sr0");
    std::vector<std::string> m = search(state, "blocks 0-([0-9]+), data");
    ASSERT_EQ(m.size(), 2u) << state;
    // One reported megabyte is 512 blocks of 2048 bytes, which sets the lower bound. A complete
    // big.bin would end at block 1538 (1537 blocks and two of run-out), so a smaller number proves
    // that the write was cut short.
    EXPECT_GE(std::stol(m[1]), 512);
    EXPECT_LT(std::stol(m[1]), 1538);
}

}  // namespace

namespace {

// -nofix leaves the session without a TOC; -fix writes it, and with -multi
// the disc stays open for the next session. Both cdrecord profiles.
class NofixThenFix : public SimFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(NofixThenFix, TocAndMultisessionInfoAppearWithFixation) {
    sim.ctl({"profile", GetParam()});
    sim.ctl({"insert", "sr0", "CD-R"});
    auto cdrecord = [&](const std::vector<std::string>& args) {
        return sim.run("cdrecord", expand(args));
    };
    // -nofix ends the run after the track data, so success must come without any Fixating line.
    Merged w = cdrecord({"dev=0,0,0", "gracetime=0", "-tao", "-multi", "-nofix", "@BIG@"});
    ASSERT_EQ(w.status, 0) << w.out;
    EXPECT_FALSE(anyLine(w.out, "^Fixating")) << w.out;
    // No TOC and no session offset before fixation.
    Merged toc = cdrecord({"dev=0,0,0", "-toc"});
    EXPECT_EQ(toc.status, 255);
    EXPECT_TRUE(anyLine(toc.out, "Cannot read TOC header$")) << toc.out;
    Merged ms = cdrecord({"dev=0,0,0", "-msinfo"});
    EXPECT_EQ(ms.status, 255);
    EXPECT_TRUE(anyLine(ms.out, "Cannot read session offset$")) << ms.out;

    Merged fix = cdrecord({"dev=0,0,0", "-fix", "-multi"});
    ASSERT_EQ(fix.status, 0) << fix.out;
    EXPECT_TRUE(anyLine(fix.out, "^Fixating\\.\\.\\.$")) << fix.out;
    EXPECT_TRUE(anyLine(fix.out, "^Fixating time: +[0-9.]+s$")) << fix.out;

    // big.bin: 1537 blocks and the two run-out blocks of a TAO track, a
    // CD-ROM XA mode 2 track as -multi writes it.
    toc = cdrecord({"dev=0,0,0", "-toc"});
    // The same query failed before -fix, so it is the fixation that brings the TOC into being.
    ASSERT_EQ(toc.status, 0) << toc.out;
    EXPECT_TRUE(anyLine(toc.out, "^first: 1 last 1$")) << toc.out;
    // Address 0 is shown as 00:02:00 because disc time counts the two seconds of pregap before it.
    EXPECT_TRUE(
        anyLine(toc.out, "^track: +1 lba: +0 \\( +0\\) 00:02:00 adr: 1 control: 4 mode: 2$"))
        << toc.out;
    EXPECT_TRUE(anyLine(toc.out, "^track:lout lba: +1539 "));
    // The lead-out starts at 1537 + 2 = 1539, and 1539 + 6750 + 4500 + 150 gives the 12939
    // expected below.
    ms = sim.run("cdrecord", {"dev=0,0,0", "-msinfo"});
    EXPECT_EQ(ms.status, 0);
    // the next session: after the first lead-out (6750), lead-in (4500), pregap (150)
    EXPECT_TRUE(anyLine(ms.out, "^0,12939$")) << ms.out;

    // A second -fix finds nothing to fixate.
    Merged again = cdrecord({"dev=0,0,0", "-fix"});
    EXPECT_EQ(again.status, 255);
    EXPECT_TRUE(anyLine(again.out, "Cannot fixate disk\\.$")) << again.out;
}

INSTANTIATE_TEST_SUITE_P(Drivesim, NofixThenFix, ::testing::Values("cdrtools", "wodim"));

}  // namespace
