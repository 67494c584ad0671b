// The built dvl against the running daemon and the drive simulator: data,
// image, multisession, copies, audio, copy, read and blank jobs; the queue;
// Ctrl-C; and each kind of failure with its exit status and one line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/TlsClient.h"

using namespace testsupport;

namespace {

// The newlines are dropped and a final newline adds no empty line: "a\n\nb\n" gives "a", "", "b".
// Empty text gives an empty vector, so a caller that takes back() or front() relies on dvl having
// printed something.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// dvl started in the background, its output in files, stopped by pid.
class DvlProcess {
public:
    // The output paths take the counter's value before it is raised below, so the first process of
    // the run writes dvl-out-0 and the next dvl-out-1. Several processes can therefore share one
    // directory, as the queue test needs. The raise comes before fork(), so it happens in the
    // parent, where the next object reads it.
    DvlProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& dir)
        : outPath(dir + "/dvl-out-" + std::to_string(counter)),
          errPath(dir + "/dvl-err-" + std::to_string(counter)) {
        ++counter;
        pid = fork();
        if (pid == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // With /dev/null as standard input a read ends at once, so dvl cannot hang waiting for
            // the input of whoever runs the tests.
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            setsid();  // no controlling terminal: no password prompt
            // These are laid over the inherited environment, the 1 replacing a variable that
            // exists already. Everything not named, such as PATH, reaches dvl unchanged.
            for (const auto& [name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            // The vector must be complete before pointers into it are taken: a later insert could
            // move the strings and leave cargs dangling. execv() wants writable char pointers,
            // hence data(), and a null pointer as the end mark.
            std::vector<std::string> argv = {binPath("dvl")};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> cargs;
            for (auto& a : argv)
                cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            // Reached when execv() fails. _exit() leaves without running the test program's exit
            // handlers or flushing its copied stdio buffers a second time in the child. 127 is the
            // shell's status for a command that could not be run.
            _exit(127);
        }
    }
    // Ends a process that the test did not wait for, or whose wait timed out, for instance after a
    // failed ASSERT. The guard matters: pid is -1 once wait() has reaped the process, and kill(-1)
    // would signal every process the user may signal.
    ~DvlProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Polls every 20 ms and gives the exit status, 128 plus the signal number for a process that
    // was killed (SIGKILL, 9, gives 137), or -1 on timeout. After a timeout pid is kept, so the
    // destructor still kills the process. The limit adds up the sleeps, so the real time is
    // somewhat longer.
    int wait(int timeoutMs = 120000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            int status = 0;
            // With WNOHANG waitpid() returns 0 while the process still runs; the pid comes back
            // once, when it has ended and is reaped.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // Reads the whole output file anew on each round, so text printed before the call counts too,
    // and text that arrives in pieces is found once complete. It looks at standard output alone.
    bool waitForOutput(const std::string& needle, int timeoutMs = 60000) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (out().find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // To be called before wait() has returned a status: afterwards pid is -1, which kill() takes
    // as every process it may reach. The signal goes to dvl alone, which runs in a session of its
    // own, so a SIGINT here does not touch the test program.
    void signal(int sig) { kill(pid, sig); }
    std::string out() const { return readFile(outPath); }
    std::string err() const { return readFile(errPath); }

private:
    static inline int counter = 0;
    std::string outPath, errPath;
    // Positive while there is a child to reap, -1 otherwise.
    pid_t pid = -1;
};

// What a finished run leaves behind. The status is that of DvlProcess::wait(), so -1 means that
// dvl was still running at the timeout.
struct DvlResult {
    int status;
    std::string out, err;
};

// Googletest builds a new fixture for each test, so no accounts, discs or sessions carry over.
// SetUp() prepares files and environment but does not start the daemon: a test first adds its
// simulated drives, then calls startDaemon() with its own settings, then puts discs in.
class DvlAgainstDaemon : public ::testing::Test {
protected:
    // The same password goes into the daemon's accounts file in its stored form and into anna.pw
    // as plain text for --password-file. anna.pw needs mode 0600, or dvl refuses it, as the
    // OpenPasswordFile case shows. HOME and XDG_CONFIG_HOME point into the temporary directory, so
    // settings of the person running the suite play no part.
    void SetUp() override {
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":anna@example.org\n", 0600);
        writeFile(home / "anna.pw", "Anna-Pass-1\n", 0600);
        env = {{"HOME", home.path()},
               {"XDG_CONFIG_HOME", home / "config"},
               {"DRAVNEL_SERVER", "127.0.0.1:" + std::to_string(daemon.port)},
               {"DRAVNEL_USER", ""}};
    }
    // Also a check of its own: the daemon must still end with status 0 after whatever the test did
    // to it. Some failure cases do not start it, hence the condition.
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    // The extra text is appended to the configuration as it is, so every setting in it needs its
    // own newline. Tests that must catch a write in progress pass a speed other than "0". The
    // environment has to be set before start(), which hands it to the daemon. The ASSERT leaves
    // just this function, not the calling test.
    void startDaemon(const std::string& extra = "", const std::string& speed = "0") {
        daemon.env["DRAVNEL_SIM_SPEED"] = speed;
        // -R makes sox use the same random numbers on every run, so its output can be repeated.
        daemon.env["SOX_OPTS"] = "-R";
        daemon.writeConfig("logLevel = 5\nejectOnReservation = off\n" + extra);
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    // dvl logged in as anna with the given arguments.
    std::vector<std::string> asAnna(std::vector<std::string> args) {
        args.insert(args.begin(), {"--user", "anna", "--password-file", home / "anna.pw"});
        return args;
    }
    // Runs dvl to its end and reads both files afterwards, so the output is complete. They are
    // read before p goes out of scope, whose destructor kills a dvl that has timed out.
    DvlResult dvl(const std::vector<std::string>& args) {
        DvlProcess p(args, env, home.path());
        int status = p.wait();
        return {status, p.out(), p.err()};
    }

    // The simulator keeps the disc of a drive in a plain file, which isoinfo can read like an ISO
    // image.
    std::string node(const std::string& drive = "sr0") { return daemon.simDir + "/dev-" + drive; }
    // A file of the disc by its Rock Ridge name.
    std::string discFile(const std::string& path, const std::string& drive = "sr0",
                         const std::string& session = "") {
        // -x writes the file's contents to standard output. A session is given as its start block:
        // -T makes isoinfo read the directory that begins there, and goes in right after the
        // program name, ahead of the other options.
        std::vector<std::string> args = {"/usr/bin/isoinfo", "-R", "-i", node(drive), "-x", path};
        if (!session.empty())
            args.insert(args.begin() + 1, {"-T", session});
        return runProgram(args).out;
    }
    std::string discListing(const std::string& drive = "sr0") {
        return runProgram({"/usr/bin/isoinfo", "-R", "-f", "-i", node(drive)}).out;
    }

    // A source tree with blanks and UTF-8 in its names, a nested directory,
    // an empty one and a link inside the tree.
    void makeTree(const std::string& root) {
        // Parents come before children, since mkdir() makes one level. dvl counts four files here:
        // the two texts, big.bin and the link, which it sends as the contents of its target.
        // Directories do not count, so the tests expect "4 files (0.7 MB)".
        mkdir(root.c_str(), 0755);
        mkdir((root + "/docs").c_str(), 0755);
        mkdir((root + "/Grüße für Ωmega").c_str(), 0755);
        mkdir((root + "/empty").c_str(), 0755);
        writeFile(root + "/docs/read me.txt", "first file\n");
        writeFile(root + "/Grüße für Ωmega/naïve 100%.txt", "utf-8 names\n");
        // The term i * 7 alone would repeat every 256 bytes, so 2048-byte blocks would all look
        // alike. Adding i / 251 moves the pattern on by one every 251 bytes: byte 1 is 7, byte 251
        // is (1757 + 1) mod 256 = 222. A lost or swapped block therefore shows in the comparison.
        std::string big(700000, '\0');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 + i / 251);
        writeFile(root + "/big.bin", big, 0600);
        // The target is relative and stays inside the tree; a link that leads out of it is
        // refused, see the LinkOutOfTheTree case.
        symlink("docs/read me.txt", (root + "/link to readme").c_str());
    }

    DaemonHarness daemon;
    TempDir home;
    std::map<std::string, std::string> env;
};

// Parses stdout of --json: one object per line.
std::vector<nlohmann::json> jsonEvents(const std::string& out) {
    // parse() throws on a line that is not JSON, so a stray plain line on standard output fails
    // the test.
    std::vector<nlohmann::json> events;
    for (const std::string& line : linesOf(out))
        events.push_back(nlohmann::json::parse(line));
    return events;
}

// Each object must have a string under "event"; anything else there makes get() throw.
std::vector<std::string> eventNames(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> names;
    for (const auto& e : events)
        names.push_back(e["event"].get<std::string>());
    return names;
}

// True when `wanted` occur in this order (not necessarily adjacent).
bool inOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
    // One pass with an index into wanted, moved on at each match. For upload, upload, writing,
    // done and the wanted upload, done it goes to 1 at the first upload, skips the next two and
    // reaches 2 at done. Repeated and additional names do no harm, and an empty wanted list is
    // true.
    size_t at = 0;
    for (const std::string& name : names)
        if (at < wanted.size() && name == wanted[at])
            ++at;
    return at == wanted.size();
}

TEST_F(DvlAgainstDaemon, DataBurnPutsTheTreeOnTheDisc) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const std::string tree = home / "tree";
    makeTree(tree);
    // --verify is given so that the output must mention the verifying stage too, which is checked
    // further down.
    DvlResult r = dvl(asAnna({"burn", "--verify", "-V", "Holiday 2026", tree}));
    ASSERT_EQ(r.status, 0) << r.out << r.err << daemon.output();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(discFile("/docs/read me.txt"), "first file\n");
    EXPECT_EQ(discFile("/Grüße für Ωmega/naïve 100%.txt"), "utf-8 names\n") << discListing();
    EXPECT_EQ(discFile("/link to readme"), "first file\n");
    // EXPECT_TRUE on the comparison, as EXPECT_EQ would print 700000 bytes of binary data on a
    // mismatch.
    EXPECT_TRUE(discFile("/big.bin") == readFile(tree + "/big.bin"));
    // The empty directory has no file that could carry it along, so it is looked for on its own.
    EXPECT_NE(discListing().find("/empty"), std::string::npos) << discListing();
    const std::string info = runProgram({"/usr/bin/isoinfo", "-d", "-i", node()}).out;
    EXPECT_NE(info.find("Volume id: Holiday 2026"), std::string::npos) << info;
    EXPECT_NE(info.find("Joliet"), std::string::npos) << info;
    // Not a terminal: plain lines, the stages in order, no protocol text.
    const std::vector<std::string> out = linesOf(r.out);
    // inOrder() works on any list of strings; here it compares whole lines, so the counts and
    // sizes must match exactly.
    EXPECT_TRUE(inOrder(out, {"uploading 4 files (0.7 MB)", "uploaded 4 files (0.7 MB)"})) << r.out;
    for (const std::string& l : out) {
        EXPECT_EQ(l.find("HINT"), std::string::npos) << l;
        EXPECT_EQ(l.find("CDRECORD"), std::string::npos) << l;
    }
    EXPECT_NE(r.out.find("verifying"), std::string::npos) << r.out;
    EXPECT_EQ(out.back(), "done: the disc is written");
}

TEST_F(DvlAgainstDaemon, JsonEventsComeInTheOrderOfTheJob) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    // The speed of 0.02 instead of 0 lets the write take some time, so that there is progress for
    // the track events to report.
    startDaemon("", "0.02");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const std::string tree = home / "tree";
    makeTree(tree);
    DvlResult r = dvl(asAnna({"--json", "burn", tree}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<nlohmann::json> events = jsonEvents(r.out);
    std::vector<std::string> names = eventNames(events);
    EXPECT_TRUE(inOrder(names, {"upload", "waiting-for-disc", "disc-detected", "making-image",
                                "writing", "track", "fixating", "done"}))
        << r.out;
    // The upload counts up to the whole tree; the write's figures stay in range.
    const nlohmann::json* lastUpload = nullptr;
    // The loop runs by reference, so lastUpload points into events itself, which stays unchanged
    // until the checks below. Upload events repeat as the count grows, and the last one must show
    // the complete tree.
    for (const auto& e : events) {
        if (e["event"] == "upload")
            lastUpload = &e;
        if (e["event"] == "track") {
            EXPECT_GE(e["percent"].get<double>(), 0);
            EXPECT_LE(e["percent"].get<double>(), 100);
            EXPECT_LE(e["mbDone"].get<int>(), e["mbTotal"].get<int>());
        }
    }
    ASSERT_NE(lastUpload, nullptr);
    EXPECT_EQ((*lastUpload)["filesDone"], 4);
    EXPECT_EQ((*lastUpload)["bytesDone"], (*lastUpload)["bytesTotal"]);
}

TEST_F(DvlAgainstDaemon, ImageHoldsWhatGenisoimageMakesOfTheTree) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    const std::string tree = home / "tree";
    makeTree(tree);
    // genisoimage without -f records a symbolic link as a link, while dvl sends the contents of
    // its target. With the link left in, the two images would differ for that reason alone.
    unlink((tree + "/link to readme").c_str());
    DvlResult r = dvl(asAnna({"image", tree, "-o", home / "out.iso", "-V", "IMG"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The temporary name must be gone, leaving the finished image under the name asked for.
    EXPECT_FALSE(fileExists(home / "out.iso.part"));
    // genisoimage in the daemon's own locale (C), as the daemon runs it.
    RunResult made = runProgram({findProgram("genisoimage"), "-quiet", "-R", "-J", "-V", "IMG",
                                 "-o", home / "ref.iso", tree},
                                "", {{"LC_ALL", "C"}});
    ASSERT_EQ(made.status, 0) << made.err;
    // The images carry their own times, so the listing and the files are compared.
    auto listing = [](const std::string& iso, const std::string& kind) {
        return runProgram({"/usr/bin/isoinfo", kind, "-f", "-i", iso}).out;
    };
    // Rock Ridge and Joliet are two separate sets of names in one image, so one can be right while
    // the other is damaged. Both are compared.
    for (const char* kind : {"-R", "-J"})
        EXPECT_EQ(listing(home / "out.iso", kind), listing(home / "ref.iso", kind)) << kind;
    for (const char* path : {"/docs/read me.txt", "/Grüße für Ωmega/naïve 100%.txt", "/big.bin"})
        EXPECT_EQ(runProgram({"/usr/bin/isoinfo", "-R", "-i", home / "out.iso", "-x", path}).out,
                  readFile(tree + path))
            << path;
}

TEST_F(DvlAgainstDaemon, MultisessionContinueShowsOldAndNewFiles) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    TempDir first, second;
    writeFile(first / "old.txt", "old\n");
    writeFile(second / "new.txt", "new\n");
    // --multi leaves the disc open for a further session, which --continue then adds.
    DvlResult r1 = dvl(asAnna({"burn", "--multi", first.path()}));
    ASSERT_EQ(r1.status, 0) << r1.out << r1.err;
    // The tray is open after a burn. Closing it brings the same disc back, which continuing needs,
    // where an insert would put in another one.
    daemon.simulatorControl({"close", "sr0"});
    DvlResult r2 = dvl(asAnna({"--json", "burn", "--continue", second.path()}));
    ASSERT_EQ(r2.status, 0) << r2.out << r2.err << daemon.output();
    // The second session's directory lists both files: isoinfo reads it
    // from where the simulator says that session starts.
    const std::string shown = daemon.simulatorControl({"show", "sr0"}).out;
    size_t at = shown.find("session 2, blocks ");
    ASSERT_NE(at, std::string::npos) << shown;
    // 18 is the length of the text searched for, so atol() starts at the first digit of the block
    // number and stops at the first character that is no digit.
    const std::string session = std::to_string(atol(shown.c_str() + at + 18));
    EXPECT_EQ(discFile("/new.txt", "sr0", session), "new\n");
    // old.txt was not in the second upload. It is visible from session 2 because the continued
    // directory also refers to the files of the first session.
    EXPECT_EQ(discFile("/old.txt", "sr0", session), "old\n");
}

TEST_F(DvlAgainstDaemon, UploadedSessionIsBurnedLater) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    const std::string tree = home / "tree";
    makeTree(tree);
    DvlResult up = dvl(asAnna({"upload", "--session", "later", tree}));
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    EXPECT_EQ(linesOf(up.out).back(), "done: 4 files in the session later");
    DvlResult listed = dvl(asAnna({"sessions"}));
    EXPECT_EQ(listed.out, "later\n") << listed.err;
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    // No path is given: the files are already on the server from the upload, kept under the
    // session's name.
    DvlResult burned = dvl(asAnna({"burn", "--session", "later"}));
    ASSERT_EQ(burned.status, 0) << burned.out << burned.err << daemon.output();
    EXPECT_EQ(discFile("/docs/read me.txt"), "first file\n");
    // A session without files is refused with status 5, the status for refusals by the server, and
    // does not produce an empty disc.
    DvlResult missing = dvl(asAnna({"burn", "--session", "nothing"}));
    EXPECT_EQ(missing.status, 5);
    EXPECT_EQ(missing.err, "dvl: the session nothing is empty\n");
}

TEST_F(DvlAgainstDaemon, TwoCopiesOnTwoWriters) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.addSimulatedDrive("sr1", "0,1,0");
    // A copy takes seconds of drive time (its fixation mostly), so the second
    // writer's part has started before the first writer could take both
    // copies, also on a loaded machine.
    startDaemon("", "0.1");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    daemon.simulatorControl({"insert", "sr1", "CD-R"});
    const std::string tree = home / "tree";
    makeTree(tree);
    DvlResult r = dvl(asAnna({"--json", "burn", "--copies", "2", tree}));
    ASSERT_EQ(r.status, 0) << r.out << r.err << daemon.output();
    std::set<int> writers;
    int copies = 0;
    for (const auto& e : jsonEvents(r.out)) {
        if (e["event"] == "copy-done")
            ++copies;
        // contains() has to come first, as reading a missing key of a const object is undefined.
        // The set drops repeats, so several events from one writer count once.
        if (e["event"] == "writing" && e.contains("writer"))
            writers.insert(e["writer"].get<int>());
    }
    EXPECT_EQ(copies, 2) << r.out;
    // The number of copies alone would also be 2 if one writer had burned both, so the set of
    // writers is what proves that the work was shared.
    EXPECT_EQ(writers, (std::set<int>{1, 2})) << r.out;
    EXPECT_EQ(discFile("/docs/read me.txt", "sr0"), "first file\n");
    EXPECT_EQ(discFile("/docs/read me.txt", "sr1"), "first file\n");
}

TEST_F(DvlAgainstDaemon, BlankReadAndBurnImage) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("importImageSupport = on\n");
    daemon.simulatorControl({"insert", "sr0", "CD-RW", "--written"});
    DvlResult blank = dvl(asAnna({"blank", "fast"}));
    EXPECT_EQ(blank.status, 0) << blank.out << blank.err;
    EXPECT_EQ(linesOf(blank.out).back(), "done: the disc is blank");

    // Closes the tray so that the read job finds the disc in the drive again.
    daemon.simulatorControl({"close", "sr0"});
    DvlResult read = dvl(asAnna({"read", "--session", "copy"}));
    EXPECT_EQ(read.status, 0) << read.out << read.err;

    // An image made by the real image builder, burned as it is.
    const std::string iso = makeIsoImage(home.path(), "master.iso", "from the image\n", 50000);
    daemon.simulatorControl({"eject", "sr0"});
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    DvlResult burn = dvl(asAnna({"burn-image", iso}));
    ASSERT_EQ(burn.status, 0) << burn.out << burn.err << daemon.output();
    EXPECT_EQ(discFile("/readme.txt"), "from the image\n");
}

TEST_F(DvlAgainstDaemon, SecondClientWaitsWithItsRankThenBurns) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    const std::string tree = home / "tree";
    makeTree(tree);
    // The first client holds the only writer while it waits for a disc.
    DvlProcess first(asAnna({"--json", "burn", tree}), env, home.path());
    // The second client may start only now. Before this event neither holds the writer, and either
    // of them could get it first.
    ASSERT_TRUE(first.waitForOutput("\"waiting-for-disc\"")) << first.out() << first.err();
    DvlProcess second(asAnna({"--json", "burn", tree}), env, home.path());
    ASSERT_TRUE(second.waitForOutput("\"queued\"")) << second.out() << second.err();
    // Two burns need two discs, but the test inserts just one. The autoload order is given
    // beforehand, so the second job can get its CD-R without another step from the test.
    daemon.simulatorControl({"autoload", "sr0", "CD-R"});
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    EXPECT_EQ(first.wait(), 0) << first.out() << first.err();
    EXPECT_EQ(second.wait(), 0) << second.out() << second.err() << daemon.output();
    // The queued event may come more than once with other ranks, so one with rank 1 is enough.
    bool ranked = false;
    for (const auto& e : jsonEvents(second.out()))
        ranked = ranked || (e["event"] == "queued" && e["rank"] == 1);
    EXPECT_TRUE(ranked) << second.out();
    EXPECT_TRUE(
        inOrder(eventNames(jsonEvents(second.out())), {"queued", "waiting-for-disc", "done"}));
}

TEST_F(DvlAgainstDaemon, CtrlCWhileQueuedCancelsTheJob) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    const std::string tree = home / "tree";
    makeTree(tree);
    DvlProcess waiting(asAnna({"burn", tree}), env, home.path());
    ASSERT_TRUE(waiting.waitForOutput("waiting for a disc")) << waiting.out() << waiting.err();
    waiting.signal(SIGINT);
    // 130 is 128 + SIGINT (2). wait() would give the same number for a dvl killed by the signal,
    // so it is the line on standard error that shows that dvl handled the interrupt and ended by
    // itself.
    EXPECT_EQ(waiting.wait(30000), 130) << waiting.out() << waiting.err();
    EXPECT_EQ(linesOf(waiting.err()),
              std::vector<std::string>{"dvl: cancelled: reservation cancelled"});
    // The writer is free again: the next burn gets it.
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    // If the reservation had stayed behind, this burn would queue for the one writer until wait()
    // gives up with -1.
    DvlResult next = dvl(asAnna({"burn", tree}));
    EXPECT_EQ(next.status, 0) << next.out << next.err;
}

TEST_F(DvlAgainstDaemon, AudioCdFromOneFileOfEachKind) {
    // sox, lame and oggenc make the input files of this test; mpg123 and ogg123 are players for
    // the two compressed kinds. Without any one of them the test is skipped, not failed.
    for (const char* tool : {"sox", "lame", "oggenc", "mpg123", "ogg123"})
        if (findProgram(tool).empty())
            GTEST_SKIP() << tool << " is not installed";
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("MP3decoding = on\noggDecoding = on\n");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const std::string sox = findProgram("sox");
    // -n means no input file: sox generates two seconds of a 440 Hz tone in the format of an audio
    // CD, 44100 Hz, stereo, 16 bits. The MP3 and Ogg files are made from this WAV, so it has to
    // come first.
    ASSERT_EQ(runProgram({sox, "-n", "-r", "44100", "-c", "2", "-b", "16", home / "a.wav", "synth",
                          "2", "sine", "440"})
                  .status,
              0);
    ASSERT_EQ(
        runProgram({findProgram("lame"), "--quiet", "-b", "128", home / "a.wav", home / "b.mp3"})
            .status,
        0);
    ASSERT_EQ(runProgram({findProgram("oggenc"), "--quiet", "-q", "1", "-o", home / "c.ogg",
                          home / "a.wav"})
                  .status,
              0);
    // One -t for each of the three files, in the same order.
    DvlResult r = dvl(asAnna({"audio", home / "a.wav", home / "b.mp3", home / "c.ogg", "-t", "One",
                              "-t", "Two", "-t", "Three", "--album-performer", "The Band"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err << daemon.output();
    EXPECT_EQ(linesOf(r.out).back(), "done: the disc is written");
    // Audio tracks have no file system for isoinfo to list, so the check looks at what the
    // simulator recorded of its runs. With -useinfo cdrecord takes its audio options from .inf
    // files.
    const std::string runs = readFile(daemon.simDir + "/runs");
    EXPECT_NE(runs.find("-useinfo"), std::string::npos) << runs;
}

TEST_F(DvlAgainstDaemon, CopyFromTheReaderToTheWriter) {
    daemon.addSimulatedDrive("cdr", "0,0,0");
    daemon.addSimulatedDrive("sr0", "0,1,0");
    // The simulator's own tools in normal mode, as the copy tests of the daemon run them.
    startDaemon("simulation = off\ncdrecordInternalPath = " + binPath("sim/cdrecord") +
                "\ncdrdaoInternalPath = " + binPath("sim/cdrdao") +
                "\nverifyPath = " + binPath("Dvlverify") + "\n");
    const std::string master = makeIsoImage(home.path(), "master.iso", "the master\n", 90000);
    // dvl runs in the background because it waits for discs that the test puts in only after the
    // prompt has appeared.
    DvlProcess copy(asAnna({"copy"}), env, home.path());
    ASSERT_TRUE(copy.waitForOutput("Please insert the master CD into the drive No. 1"))
        << copy.out() << copy.err();
    daemon.simulatorControl({"insert", "cdr", "CD-ROM", "--image", master});
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    ASSERT_EQ(copy.wait(), 0) << copy.out() << copy.err() << daemon.output();
    EXPECT_EQ(linesOf(copy.out()).back(), "done: the copy is written");
    EXPECT_EQ(discFile("/readme.txt"), "the master\n");
}

// A write cannot be stopped halfway: the server finishes it, and dvl says
// so and still ends with the interrupted status.
TEST_F(DvlAgainstDaemon, CtrlCWhileWritingEndsInterruptedAfterTheServersAnswer) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("", "0.3");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const std::string tree = home / "tree";
    mkdir(tree.c_str(), 0755);
    // 3 << 20 is 3145728 bytes. Together with the speed of 0.3 the write lasts long enough for the
    // signal to arrive in the middle of it.
    writeFile(tree + "/big.bin", std::string(3 << 20, 'x'));
    DvlProcess writing(asAnna({"burn", tree}), env, home.path());
    // The signal must not be sent earlier: while the job still waits, the interrupt cancels it and
    // leads to a different message, as in CtrlCWhileQueuedCancelsTheJob.
    ASSERT_TRUE(writing.waitForOutput("writing track 1 of 1")) << writing.out() << writing.err();
    writing.signal(SIGINT);
    EXPECT_EQ(writing.wait(60000), 130) << writing.out() << writing.err();
    const std::vector<std::string> err = linesOf(writing.err());
    ASSERT_EQ(err.size(), 1u) << writing.err();
    EXPECT_EQ(err[0],
              "dvl: interrupted; the server had gone too far to stop and finished the job "
              "(cdrecord success)");
    // The notice that a cancel was tried goes to standard output, which keeps standard error at
    // its one line.
    EXPECT_NE(writing.out().find("cancelling the job"), std::string::npos) << writing.out();
}

// The bar in a real terminal: tmux runs dvl at two widths; the pane shows
// one bar redrawn in place while writing and a clean last line.
TEST_F(DvlAgainstDaemon, TerminalShowsOneBarInPlaceAtEachWidth) {
    const std::string tmux = findProgram("tmux");
    if (tmux.empty())
        GTEST_SKIP() << "tmux is not installed";
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("", "0.1");
    const std::string tree = home / "tree";
    mkdir(tree.c_str(), 0755);
    writeFile(tree + "/big.bin", std::string(3 << 20, 'x'));
    // A socket of its own gives this test a separate tmux server, so the kill-server below cannot
    // end sessions of the person running the suite.
    const std::string socket = home / "tmux.sock";
    auto tmuxRun = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {tmux, "-S", socket});
        return runProgram(args);
    };
    for (int width : {50, 120}) {
        SCOPED_TRACE(width);
        daemon.simulatorControl({"insert", "sr0", "CD-R"});
        std::string command = "env";
        // The command is run by a shell, hence the quotes. The variables are passed through env
        // because the tmux server does not take them from the fixture's map; an empty value is
        // passed as an empty variable.
        for (const auto& [name, value] : env)
            command += " '" + name + "=" + value + "'";
        // The echo puts dvl's exit status on the screen, where the pane can be read for it. The
        // sleep keeps the pane open, as tmux closes it when the command ends and its text would be
        // lost.
        command += " " + binPath("dvl") + " --user anna --password-file " + home / "anna.pw" +
                   " burn " + tree + "; echo status=$?; sleep 60";
        ASSERT_EQ(
            tmuxRun({"new-session", "-d", "-x", std::to_string(width), "-y", "12", command}).status,
            0);
        auto pane = [&] { return tmuxRun({"capture-pane", "-p"}).out; };
        std::string during;
        // Looks at the pane every 20 ms, 600 times at most, so for at least 12 seconds. The
        // bracket is part of the search because it opens the bar; the bare stage text would also
        // match a line without one.
        for (int i = 0; i < 600 && during.find("writing track 1 of 1 [") == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            during = pane();
        }
        std::string after;
        for (int i = 0; i < 1500 && after.find("status=") == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            after = pane();
        }
        // Comes before the checks because a failing ASSERT returns at once and would leave the
        // server running.
        tmuxRun({"kill-server"});
        EXPECT_NE(during.find("writing track 1 of 1 ["), std::string::npos) << during;
        int bars = 0;
        for (const std::string& line : linesOf(during)) {
            // size() counts bytes, not columns, and a character outside ASCII takes two or more.
            // At width 50 a line may therefore have up to 58 bytes.
            EXPECT_LE(static_cast<int>(line.size()), width + 8) << line;  // UTF-8 bytes aside
            bars += line.find(" [") != std::string::npos ? 1 : 0;
        }
        // A bar printed on a new line at each step would leave several in the pane.
        EXPECT_EQ(bars, 1) << during;
        std::vector<std::string> shown;
        // The pane has twelve rows, most of them blank at the end. Blank rows and trailing spaces
        // are dropped, so that the last two entries are dvl's final line and the echoed status.
        for (const std::string& line : linesOf(after))
            if (line.find_first_not_of(' ') != std::string::npos)
                shown.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        ASSERT_GE(shown.size(), 2u) << after;
        EXPECT_EQ(shown[shown.size() - 2], "done: the disc is written") << after;
        EXPECT_EQ(shown.back(), "status=0") << after;
        for (const std::string& line : shown) {
            EXPECT_EQ(line.find("HINT"), std::string::npos) << after;
            // The bar must have been wiped, not left standing above the final line.
            EXPECT_EQ(line.find(" ["), std::string::npos) << after;
        }
    }
}

// Two servers: the first one's only writer is held by a waiting job, so the
// burn goes to the second; dvl status shows both.
TEST_F(DvlAgainstDaemon, SeveralServersTheJobGoesWhereAWriterIsFree) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    // A local harness that startDaemon() and TearDown() know nothing of, so its speed,
    // configuration, start and stop are handled here. The account for anna exists on the fixture's
    // daemon alone, so the jobs of this test run without login options.
    DaemonHarness other;
    other.addSimulatedDrive("sr0", "0,0,0");
    other.env["DRAVNEL_SIM_SPEED"] = "0";
    other.writeConfig("logLevel = 5\nejectOnReservation = off\n");
    other.start();
    ASSERT_TRUE(other.waitForOutput("uid = ")) << other.output();
    other.simulatorControl({"insert", "sr0", "CD-R"});
    const std::string tree = home / "tree";
    makeTree(tree);
    // env names just the fixture's daemon as server, so this job is certain to hold the writer
    // there. No disc is put in, and it keeps waiting.
    DvlProcess holder({"--json", "burn", tree}, env, home.path());
    ASSERT_TRUE(holder.waitForOutput("\"waiting-for-disc\"")) << holder.out() << holder.err();

    // The busy server comes first in the list, so a dvl that simply took the first entry would
    // fail the next check.
    const std::string both =
        "127.0.0.1:" + std::to_string(daemon.port) + ",127.0.0.1:" + std::to_string(other.port);
    DvlResult r = dvl({"--server", both, "burn", tree});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(linesOf(r.out).front(), "using the server 127.0.0.1:" + std::to_string(other.port));
    // discFile() looks in the directory of the fixture's daemon, so the other daemon's disc is
    // read directly.
    EXPECT_EQ(runProgram({"/usr/bin/isoinfo", "-R", "-i", other.simDir + "/dev-sr0", "-x",
                          "/docs/read me.txt"})
                  .out,
              "first file\n");
    DvlResult st = dvl({"--server", both, "status"});
    EXPECT_EQ(st.status, 0) << st.err;
    EXPECT_NE(st.out.find("== 127.0.0.1:" + std::to_string(daemon.port)), std::string::npos)
        << st.out;
    EXPECT_NE(st.out.find("== 127.0.0.1:" + std::to_string(other.port)), std::string::npos)
        << st.out;
    // This is the state of the writer held by the waiting job.
    EXPECT_NE(st.out.find("reserved"), std::string::npos) << st.out;
    // Frees the writer before TearDown() stops the daemon.
    holder.signal(SIGINT);
    EXPECT_EQ(holder.wait(30000), 130);
    EXPECT_EQ(other.stop(), 0);
}

// On a terminal the password is asked for with echo off; server and user
// come from the site file.
TEST_F(DvlAgainstDaemon, PasswordPromptOnTheTerminalWithTheSiteFile) {
    const std::string tmux = findProgram("tmux");
    if (tmux.empty())
        GTEST_SKIP() << "tmux is not installed";
    startDaemon();
    mkdir((home / "config").c_str(), 0755);
    mkdir((home / "config/dravnel").c_str(), 0755);
    // The place follows from XDG_CONFIG_HOME, which the command below sets to the same directory.
    // The comment line at the top has to be skipped by dvl's parser.
    writeFile(home / "config/dravnel/client.conf",
              "# this site\nserver = 127.0.0.1:" + std::to_string(daemon.port) + "\nuser = anna\n");
    const std::string socket = home / "tmux.sock";
    auto tmuxRun = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {tmux, "-S", socket});
        return runProgram(args);
    };
    const std::string command = "env HOME=" + home.path() + " XDG_CONFIG_HOME=" + home / "config" +
                                " DRAVNEL_SERVER= DRAVNEL_USER= " + binPath("dvl") +
                                " sessions; echo status=$?; sleep 60";
    ASSERT_EQ(tmuxRun({"new-session", "-d", "-x", "80", "-y", "10", command}).status, 0);
    auto pane = [&] { return tmuxRun({"capture-pane", "-p"}).out; };
    std::string shown;
    // Typing has to wait for the prompt: keys sent earlier would be echoed by the terminal while
    // echo is still on, and the check for the password on the screen would fail.
    for (int i = 0; i < 500 && shown.find("Password for anna on 127.0.0.1:") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = pane();
    }
    tmuxRun({"send-keys", "Anna-Pass-1", "Enter"});
    for (int i = 0; i < 500 && shown.find("status=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        shown = pane();
    }
    tmuxRun({"kill-server"});
    EXPECT_NE(shown.find("Password for anna on 127.0.0.1:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("status=0"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Anna-Pass-1"), std::string::npos) << shown;
    // Confirms from the daemon's side that the login arrived, with xxxx after the name in its
    // output.
    EXPECT_TRUE(daemon.waitForOutput("login anna xxxx", 1000));
}

// The offline variants end dvl early; the server burns on its own.
TEST_F(DvlAgainstDaemon, OfflineBurnsGoOnWithoutTheClient) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    const std::string tree = home / "tree";
    makeTree(tree);
    const struct {
        const char* option;
        const char* last;
    } cases[] = {{"--offline", "a writer is reserved; the server burns offline"},
                 {"--reserve-offline", "the server reserves a writer and burns offline"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        daemon.simulatorControl({"insert", "sr0", "CD-R"});
        DvlResult r = dvl(asAnna({"burn", c.option, tree}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(linesOf(r.out).back(), c.last);
        // The disc is written all the same, and taken out.
        bool written = false;
        // dvl has ended, so the disc itself is watched: an open tray means that the server is
        // through with it. 500 rounds of 20 ms allow at least ten seconds, and the spaces in the
        // text must match the simulator's output exactly.
        for (int i = 0; i < 500 && !written; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            written = daemon.simulatorControl({"show", "sr0"}).out.find("tray:            open") !=
                      std::string::npos;
        }
        EXPECT_TRUE(written) << daemon.simulatorControl({"show", "sr0"}).out;
        EXPECT_EQ(discFile("/docs/read me.txt"), "first file\n");
        // Takes the written disc out, so the next option starts with a new one.
        daemon.simulatorControl({"eject", "sr0"});
    }
}

// ---- Failures: the exit status and the one line that names the cause.

struct FailureCase {
    // Selects the branch in the test and becomes the last part of the test's name, for which
    // googletest accepts letters, digits and underscores.
    const char* name;
    // In the table below, 2 stands for wrong usage or a password file open to others, 3 for a
    // connection that fails or is not trusted, 4 for a refused login, 5 for a refusal by the
    // server and 6 for a tree that cannot be sent.
    int status;
    const char* line;  // what the single line of standard error contains
};

class DvlFailures : public DvlAgainstDaemon, public ::testing::WithParamInterface<FailureCase> {};

// Each branch sets up one cause and starts the daemon only if the failure needs it. With
// OpenPasswordFile and LinkOutOfTheTree no daemon listens, so a status of 2 or 6 instead of 3 also
// shows that dvl checks these before it connects.
TEST_P(DvlFailures, ExitStatusAndOneLine) {
    const FailureCase& c = GetParam();
    const std::string name = c.name;
    const std::string tree = home / "tree";
    mkdir(tree.c_str(), 0755);
    writeFile(tree + "/a.txt", "a\n");
    std::vector<std::string> args = asAnna({"burn", tree});
    if (name == "WrongPassword") {
        startDaemon();
        // The arguments hold just the path, so the new contents are read when dvl runs. The mode
        // stays 0600, or the complaint about the mode would hide the wrong password.
        writeFile(home / "anna.pw", "wrong\n", 0600);
    } else if (name == "UnreachableServer") {
        env["DRAVNEL_SERVER"] = "127.0.0.1:" + std::to_string(freePort());
    } else if (name == "OpenPasswordFile") {
        chmod((home / "anna.pw").c_str(), 0644);
    } else if (name == "LinkOutOfTheTree") {
        symlink("/etc/hostname", (tree + "/outside").c_str());
    } else if (name == "AnonymousRefused") {
        startDaemon("anonymousUse = off\n");
        // Without the login options, and with DRAVNEL_USER empty, dvl comes as an anonymous user.
        args = {"burn", tree};
    } else if (name == "ConfigurationError") {
        // A writer that does not exist puts the daemon in its error state.
        startDaemon("devices = 9,9,9(" + daemon.path("missing") + ")\n");
    } else if (name == "UntrustedCertificate") {
        // An empty string is the helper's answer on success. The certificate must be in place
        // before the daemon starts. dvl is not told of it through --ca, so it has no reason to
        // trust it.
        ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/ssl.pem", daemon.path("cert.pem")), "");
        startDaemon();
        args.insert(args.begin(), "--tls");
    } else if (name == "WrongFingerprint") {
        ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/ssl.pem", daemon.path("cert.pem")), "");
        startDaemon();
        // 64 hexadecimal digits are the length of a SHA-256 value, so the fingerprint is well
        // formed and fails in the comparison, not in the parsing.
        args.insert(args.begin(), {"--tls", "--fingerprint", std::string(64, 'a')});
    } else if (name == "UsageError") {
        args = {"burn"};
    } else if (name == "JobFailure") {
        startDaemon("maxMBytesPerSession = 1\n");
        // 1100000 bytes exceed the limit whether a megabyte is taken as 1000000 or 1048576 bytes.
        // a.txt is far below it, so the message names big.bin.
        writeFile(tree + "/big.bin", std::string(1100000, 'x'));
    }
    DvlResult r = dvl(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::vector<std::string> lines = linesOf(r.err);
    // ASSERT because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    if (daemon.running()) {
        EXPECT_EQ(discListing().find("a.txt"), std::string::npos);
    }
}

// The texts are parts of the line, leaving out what changes from run to run, such as the port.
// They are matched letter by letter, so they must be spelled as dvl prints them. The last argument
// makes the test names end in the case's name, for example ExitStatusAndOneLine/WrongPassword.
INSTANTIATE_TEST_SUITE_P(
    Cases, DvlFailures,
    ::testing::Values(
        FailureCase{"WrongPassword", 4, "login as anna failed: Invalid password."},
        FailureCase{"UnreachableServer", 3, "cannot connect to 127.0.0.1:"},
        FailureCase{"OpenPasswordFile", 2, "has mode 0644; it must be 0600"},
        FailureCase{"LinkOutOfTheTree", 6, "leads outside the tree (to /etc/hostname)"},
        FailureCase{"AnonymousRefused", 4, "allows no anonymous use"},
        FailureCase{"ConfigurationError", 5, "refused the connection: Server Configuration Error"},
        FailureCase{"UntrustedCertificate", 3, "is not trusted"},
        FailureCase{"WrongFingerprint", 3, "does not have the expected fingerprint"},
        FailureCase{"UsageError", 2, "paths is required"},
        FailureCase{"JobFailure", 5, "the server refused big.bin: session to big"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DvlAgainstDaemon, TlsWithTheServersCertificateOrItsFingerprint) {
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl command not found";
    ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/ssl.pem", daemon.path("cert.pem")), "");
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    env["DRAVNEL_SERVER"] = "localhost:" + std::to_string(daemon.port);
    // The certificate is self-signed, so it serves as its own authority and can be given to --ca
    // directly.
    DvlResult byCa = dvl(asAnna({"--tls", "--ca", daemon.path("cert.pem"), "sessions"}));
    EXPECT_EQ(byCa.status, 0) << byCa.err;
    const std::string fingerprint = runProgram({opensslProgram(), "x509", "-noout", "-fingerprint",
                                                "-sha256", "-in", daemon.path("cert.pem")})
                                        .out;
    // openssl prints a label, an equals sign, the pairs of digits joined by colons and a newline.
    // The text after the sign is kept, and the call below cuts off the newline. dvl has to accept
    // the colons here, while the WrongFingerprint case passes plain digits.
    const std::string pinned = fingerprint.substr(fingerprint.find('=') + 1);
    DvlResult byPin =
        dvl(asAnna({"--tls", "--fingerprint", pinned.substr(0, pinned.size() - 1), "sessions"}));
    EXPECT_EQ(byPin.status, 0) << byPin.err;
}

TEST_F(DvlAgainstDaemon, UnreadableFileStopsBeforeAnythingIsSent) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const std::string tree = home / "tree";
    mkdir(tree.c_str(), 0755);
    writeFile(tree + "/fine.txt", "fine\n");
    // Mode 0000 denies reading to everyone but root, hence the run as another user below.
    writeFile(tree + "/secret.txt", "secret\n", 0000);
    // DvlResult as nobody when the suite runs as root, who could read the file.
    const std::string home_ = home.path();
    std::map<std::string, std::string> environment = env;
    // Anonymous: the password file is the suite's user's alone.
    const std::vector<std::string> args = {"burn", tree};
    // The function hands back a single string, so status and standard error are joined into one,
    // as in "6 dvl: cannot read ...". dvl has to reach its home directory and the tree as that
    // user, so both are passed along.
    std::string seen = runUnprivileged(
        [&] {
            DvlProcess p(args, environment, home_);
            int status = p.wait();
            return std::to_string(status) + " " + p.err();
        },
        {home_, tree});
    // rfind() with position 0 matches at the very start or not at all, so this tests for a prefix.
    EXPECT_EQ(seen.rfind("6 dvl: cannot read " + tree + "/secret.txt: Permission denied\n", 0), 0u)
        << seen;
    // fine.txt could have been sent, but no putFile may appear in the daemon's output: the whole
    // tree is checked before the first file goes out.
    EXPECT_EQ(daemon.output().find("putFile"), std::string::npos);
}

}  // namespace
