// Dvlverify against discs burned at test time with the real image builder:
// plain disc files as the drive simulator keeps them (block N at N * 2048),
// with a second session appended the way a multisession CD grows.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;

// Each test builds two source trees in a temporary directory, burns them with genisoimage as two
// sessions of one disc file, and runs Dvlverify on it as a child process. SetUp leaves the disc
// and the second tree in agreement, so a test can change one side and know the exact report to
// expect. The verdict is read from the exit status, the lines starting with "error: " and the last
// line of the output. The cancel tests also reach the program through a file in /tmp named after
// its pid.
constexpr int64_t kBlock = 2048;
// A CD's second session starts after the lead-out and lead-in of the first.
constexpr int64_t kSessionGap = 11400;
constexpr char kPreparer[] = "Key: abc, Dravnel Elite 2.6.92";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// A search backwards from position 0 can match only at the start of a line, so "0 MB, 0 errors" is
// not taken for an error. The order of the output is kept.
std::vector<std::string> errorLines(const std::string& out) {
    std::vector<std::string> errors;
    for (const std::string& line : linesOf(out))
        if (line.rfind("error: ", 0) == 0)
            errors.push_back(line);
    return errors;
}

std::string lastLine(const std::string& out) {
    auto lines = linesOf(out);
    return lines.empty() ? "" : lines.back();
}

std::string randomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// Opens without O_TRUNC, so the bytes around the written range stay. Writing past the end grows
// the file and leaves a hole that reads as zeros, which is how the gap between the sessions comes
// about. A failed ASSERT here returns from this helper alone; the caller goes on with the failure
// recorded.
void writeAt(const std::string& path, int64_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

void flipByte(const std::string& path, int64_t offset) {
    std::string disc = testsupport::readFile(path);
    ASSERT_LT(offset, static_cast<int64_t>(disc.size()));
    writeAt(path, offset, std::string(1, static_cast<char>(disc[offset] ^ 0x5a)));
}

class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        genisoimage = testsupport::findProgram("genisoimage");
        if (genisoimage.empty())
            GTEST_SKIP() << "genisoimage is not installed";
        verify = testsupport::binPath("Dvlverify");
        ASSERT_TRUE(fs::exists(verify)) << verify;

        // The first session; the second replaces data/common.txt and adds the
        // rest, keeping old-only.txt. (The image builder keeps the first
        // session's copy of a file of the same size and time.)
        put(old, "data/common.txt", "the first session\n");
        put(old, "old-only.txt", "from the first session\n");
        put(source, "readme.txt", "hello disc\n");
        put(source, "Docs/Mixed Case Name.txt", "Rock Ridge keeps this name\n");
        // One and a half megabytes make the comparison pass one megabyte boundary, giving the
        // progress lines for 0 and 1 MB, and leave room for a change at byte 1200000, beyond the
        // first megabyte.
        put(source, "data/big.bin", randomBytes(1536 * 1024, 1));
        put(source, "data/common.txt", "second session\n");
        put(source, "empty.txt", "");

        image(session1, {"-R", "-J", "-p", "Key: old", old});
        // The disc has to hold the first session before the second is built, because -M reads the
        // earlier directory tree from it.
        fs::copy_file(session1, disc);
        secondStart = fs::file_size(session1) / kBlock + kSessionGap;
        // -C names the start of the last session, 0, and of the new one. The block addresses in
        // the new image count from the start of the disc, so it is valid only when written at
        // exactly secondStart.
        image(session2, {"-R", "-J", "-p", kPreparer, "-C", "0," + std::to_string(secondStart),
                         "-M", disc, source});
        writeAt(disc, secondStart * kBlock, testsupport::readFile(session2));
    }

    void put(const std::string& root, const std::string& relative, const std::string& content) {
        fs::create_directories(fs::path(root + "/" + relative).parent_path());
        testsupport::writeFile(root + "/" + relative, content);
    }

    void image(const std::string& output, std::vector<std::string> args) {
        args.insert(args.begin(), {genisoimage, "-quiet", "-o", output});
        RunResult built = testsupport::runProgram(args);
        ASSERT_EQ(built.status, 0) << built.err;
    }

    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), verify);
        return testsupport::runProgram(args);
    }

    // Where the bytes of a source file lie in the disc file.
    int64_t offsetOnDisc(const std::string& relative) {
        // Takes the first place where the whole content occurs, so the content must be unique on
        // the disc. A miss fails the test and returns -1, the cast of npos.
        std::string content = testsupport::readFile(source + "/" + relative);
        size_t at = testsupport::readFile(disc).find(content);
        EXPECT_NE(at, std::string::npos) << relative;
        return static_cast<int64_t>(at);
    }

    // Stands first because members are initialized in declaration order and the paths below are
    // built from it.
    testsupport::TempDir dir;
    std::string genisoimage, verify;
    const std::string old = dir / "old", source = dir / "source";
    const std::string session1 = dir / "session1.iso", session2 = dir / "session2.iso";
    const std::string disc = dir / "sr0";
    int64_t secondStart = 0;
};

TEST_F(VerifyTest, SameTreeAsTheLastSessionPasses) {
    for (std::vector<std::string> speed :
         {std::vector<std::string>{}, std::vector<std::string>{"maxSpeed=4"}}) {
        std::vector<std::string> args = speed;
        args.insert(args.end(), {source, disc});
        RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(errorLines(result.out).empty()) << result.out;
        EXPECT_EQ(lastLine(result.out), "verify finished: 0 errors");
        // One progress line per megabyte compared.
        std::vector<std::string> lines = linesOf(result.out);
        lines.pop_back();
        EXPECT_EQ(lines, (std::vector<std::string>{"0 MB, 0 errors", "1 MB, 0 errors"}));
    }
}

TEST_F(VerifyTest, TheFirstSessionsVersionOfAReplacedFileDiffers) {
    // The comparison goes from the source to the disc: files that only the second session brought
    // are no error, and old-only.txt is still found through the merged directory. What remains is
    // data/common.txt, with the 15 bytes of "second session" and its newline against the 18 of the
    // first text.
    RunResult result = run({old, disc});
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(
        errorLines(result.out),
        std::vector<std::string>{"error: data/common.txt: 15 bytes on the disc, 18 in the source"});
}

TEST_F(VerifyTest, JolietNamesServeWithoutRockRidge) {
    std::string joliet = dir / "joliet.iso";
    image(joliet, {"-J", source});
    RunResult result = run({source, joliet});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(lastLine(result.out), "verify finished: 0 errors");
}

TEST_F(VerifyTest, EachDifferenceGivesOneErrorLineNamingTheFile) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string error;
    };
    const Case cases[] = {
        {"one byte of a large file",
         [this] { flipByte(disc, offsetOnDisc("data/big.bin") + 1200000); },
         "error: data/big.bin: differs at byte 1200000"},
        {"one byte of a file with a Rock Ridge name",
         [this] { flipByte(disc, offsetOnDisc("Docs/Mixed Case Name.txt") + 3); },
         "error: Docs/Mixed Case Name.txt: differs at byte 3"},
        {"a file missing on the disc", [this] { put(source, "Docs/extra.txt", "not burned\n"); },
         "error: Docs/extra.txt: not found on the disc"},
        {"a file of another size", [this] { put(source, "readme.txt", "hello disc, longer\n"); },
         "error: readme.txt: 11 bytes on the disc, 19 in the source"},
    };
    std::string pristine = testsupport::readFile(disc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::writeFile(disc, pristine);
        c.change();
        RunResult result = run({source, disc});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(errorLines(result.out), std::vector<std::string>{c.error}) << result.out;
        EXPECT_EQ(lastLine(result.out), "verify finished: 1 errors");
        // Takes back what a case did to the source tree. Removing a file that is not there is no
        // error, so this can run after every case.
        fs::remove(source + "/Docs/extra.txt");
        put(source, "readme.txt", "hello disc\n");
    }
}

TEST_F(VerifyTest, ImageAndMasterDiscSourcesCompareFromTheDiscsStart) {
    std::string image = dir / "image.iso", master = dir / "sr1";
    struct Case {
        const char* what;
        std::string source;
        std::function<void()> change;
        std::vector<std::string> errors;  // empty: passes
    };
    // The source sets how far the comparison goes: the first session's image is shorter than the
    // disc and passes all the same. Expected errors are the differing blocks in ascending order,
    // then the summary.
    const Case cases[] = {
        {"the first session's image", image, [&] { fs::copy_file(session1, image); }, {}},
        {"an image with one block changed",
         image,
         [&] {
             fs::copy_file(session1, image);
             flipByte(image, 20 * kBlock + 7);
         },
         {"error: block 20 differs", "error: the disc differs from " + image + " in 1 blocks"}},
        {"an image longer than the disc",
         image,
         [&] {
             fs::copy_file(disc, image);
             // Leaves one block of zeros after the disc's end and puts the byte into the next. On
             // a disc of 12000 blocks, block 12000 is a hole and 12001 holds the x; only 12001 is
             // expected as differing, so zeros past the end of the disc count as equal.
             writeAt(image, fs::file_size(disc) + kBlock, "x");
         },
         {"error: block " + std::to_string(fs::file_size(disc) / kBlock + 1) + " differs",
          "error: the disc differs from " + image + " in 1 blocks"}},
        {"an equal master disc", master, [&] { fs::copy_file(disc, master); }, {}},
        {"a master disc differing in two blocks",
         master,
         [&] {
             fs::copy_file(disc, master);
             flipByte(master, 0);
             // Block 16 of a session holds its first volume descriptor, so this difference lies in
             // the second session, and the comparison has to run on across the gap to find it.
             flipByte(master, (secondStart + 16) * kBlock + 100);
         },
         {"error: block 0 differs", "error: block " + std::to_string(secondStart + 16) + " differs",
          "error: the disc differs from " + master + " in 2 blocks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // copy_file throws when its target exists, so the copies of the case before have to go
        // first.
        fs::remove(image);
        fs::remove(master);
        c.change();
        RunResult result = run({"maxSpeed=8", c.source, disc});
        EXPECT_EQ(errorLines(result.out), c.errors) << result.out;
        if (c.errors.empty()) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(lastLine(result.out), "verify finished: 0 errors");
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(lastLine(result.out), c.errors.back());
        }
    }
}

TEST_F(VerifyTest, ReadISOHeaderPrintsThePreparerOfTheSessionAtStart) {
    struct Case {
        int64_t start;
        std::string preparerLine;  // empty: no volume descriptor there
    };
    // Block 5 lies inside the first session and starts none, so the expected result is status 1
    // with one error line and no preparer.
    const Case cases[] = {
        {0, "preparer ID = Key: old"},
        {secondStart, std::string("preparer ID = ") + kPreparer},
        {5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        RunResult result = run({"-readISOHeader", std::to_string(c.start), disc});
        std::vector<std::string> lines = linesOf(result.out);
        bool printed = std::find(lines.begin(), lines.end(), c.preparerLine) != lines.end();
        if (c.preparerLine.empty()) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(errorLines(result.out).size(), 1u) << result.out;
            EXPECT_EQ(result.out.find("preparer ID = "), std::string::npos);
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_TRUE(printed) << result.out;
        }
    }
}

TEST_F(VerifyTest, WhatCannotBeReadIsAnError) {
    std::string blank = dir / "blank";
    // The hole makes the file more than 40 blocks long, enough to reach block 16, so what fails is
    // the search for a file system and not the reading.
    writeAt(blank, 40 * kBlock, "not a file system");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{source, dir / "nothing"},
         "error: cannot open " + (dir / "nothing") + ": No such file or directory"},
        {{dir / "nothing", disc},
         "error: cannot open " + (dir / "nothing") + ": No such file or directory"},
        {{source, blank}, "error: no ISO 9660 file system in the session at block 0: "},
    };
    for (const Case& c : cases) {
        RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1);
        ASSERT_EQ(errorLines(result.out).size(), 1u) << result.out;
        EXPECT_EQ(errorLines(result.out)[0].rfind(c.error, 0), 0u) << result.out;
    }
    EXPECT_EQ(run({source}).status, 2);
}

// The cancel file is made by a shell that then becomes Dvlverify, so it is
// there, under the program's own pid, from the start.
TEST_F(VerifyTest, OnlyARegularCancelFileOfRootOrTheUserCancels) {
    struct Case {
        const char* what;
        std::string make;  // shell commands making "$f"
        bool cancels;
    };
    std::vector<Case> cases = {
        {"a regular file", ": > \"$f\"", true},
        {"a link to a regular file", ": > \"$f.target\" && ln -s \"$f.target\" \"$f\"", false},
        {"a directory", "mkdir \"$f\"", false},
    };
    if (getuid() == 0 && getpwnam("nobody"))
        cases.push_back({"a file of another user", ": > \"$f\" && chown nobody \"$f\"", false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // exec keeps the pid, so $$ names the file that Dvlverify will look for. The pid goes to
        // stderr to keep stdout for the report, and the arguments after the script become $0, the
        // program, and $@, the source and disc.
        std::string script = "f=/tmp/Dvlcancel-$$; echo $$ >&2; " + c.make + "; exec \"$0\" \"$@\"";
        RunResult result = testsupport::runProgram({"/bin/sh", "-c", script, verify, source, disc});
        std::string file = "/tmp/Dvlcancel-" + linesOf(result.err).at(0);
        if (c.cancels) {
            EXPECT_EQ(lastLine(result.out), "verify cancelled");
            EXPECT_EQ(result.status, 1);
            EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "the cancel file is used up";
        } else {
            EXPECT_EQ(lastLine(result.out), "verify finished: 0 errors");
            EXPECT_EQ(result.status, 0);
        }
        // remove_all also takes the directory of the third case, and it removes a link without
        // following it, hence the separate removal of the target.
        fs::remove_all(file);
        fs::remove(file + ".target");
    }
}

// A running comparison stops at the next megabyte when it is cancelled.
TEST_F(VerifyTest, CancelFileOrSigtermStopsARunningComparison) {
    // Sparse, so that a full comparison would take seconds without using disk space.
    std::string big = dir / "big.iso", bigDisc = dir / "sr2";
    // The comma expression creates the file through a temporary stream and then yields the path to
    // resize. 8LL keeps the shift from overflowing an int.
    for (const std::string& path : {big, bigDisc})
        fs::resize_file((std::ofstream(path), path), 8LL << 30);
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "cancel file");
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        const pid_t pid = testsupport::spawnProgram({{verify, big, bigDisc}, "", 0, out[1], 2, {}, {}});
        // While this copy of the write end is open, getline below would never see the end of the
        // output.
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        char* line = nullptr;
        size_t size = 0;
        std::vector<std::string> lines;
        // Waiting for the first line makes sure that the comparison is under way before it is
        // cancelled.
        ASSERT_GT(getline(&line, &size, stream), 0);
        lines.push_back(line);
        std::string file = "/tmp/Dvlcancel-" + std::to_string(pid);
        if (bySignal)
            kill(pid, SIGTERM);
        else
            testsupport::writeFile(file, "");
        while (getline(&line, &size, stream) > 0)
            lines.push_back(line);
        free(line);
        fclose(stream);
        int status = 0;
        waitpid(pid, &status, 0);
        fs::remove(file);
        EXPECT_EQ(lines.back(), "verify cancelled\n");
        // A full run over 8 GB would print about 8192 progress lines.
        EXPECT_LT(lines.size(), 1000u) << "stopped long before the end";
        // SIGTERM too must end in an ordinary exit with status 1, not in death by the signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }
}

}  // namespace
