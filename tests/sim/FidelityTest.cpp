// The simulator's output held against the real programs' text, line by line.
// Two sources of real text: the output of the Debian programs installed on
// the build machine without a drive (tests/fixtures/installed: exit status and
// each line with its stream), and transcripts of real runs with drives
// (tests/fixtures/<tool>/real-*.txt). Both sides pass through the same small
// normalisation table (device names, sizes, times, speeds); then every chosen
// real line must appear in the simulator's output, in order. The matched real
// lines are listed in the test output.
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "SimFixture.h"

using namespace simtest;

namespace {

// What may differ between a real run and the simulator's: nothing else.
struct Rule {
    const char* what;
    const char* pattern;  // POSIX extended regular expression
    const char* replacement;
};
const Rule kNormalisation[] = {
    {"device node", "(/[[:alnum:]._+-]+)*/dev/[[:alnum:]]+", "DEV"},
    {"device address", "[0-9]+,[0-9]+,[0-9]+", "B,T,L"},
    {"device address", "scsibus: -?[0-9]+ target: -?[0-9]+ lun: -?[0-9]+", "scsibus: B,T,L"},
    {"drive identity", "^(Vendor_info|Identification|Identifikation|Revision) +: '.*'$",
     "IDENTITY"},
    {"drive identity", "^INQUIRY: +\\[.*\\]$", "IDENTITY"},
    {"input file", "if=[^ ]+", "if=FILE"},
    {"time", "[0-9]+\\.[0-9]+ ?(s|sec)\\b", "T"},
    {"time", "[0-9]+:[0-9]+[./][0-9]+", "M:S"},
    {"speed", "[0-9]+(\\.[0-9]+)?x[0-9]*", "S"},
    {"speed", "[0-9]+ ?[kK]B/s(ec)?", "S"},
    {"size", "[0-9]+(\\*2KB|\\*2048)(=[0-9]+)?", "N"},
    {"size", "[0-9]+/[0-9]+ \\(", "N/N ("},
    {"size", "[0-9]+(\\.[0-9]+)? ?(MB|KB|kB|kBytes|MBytes|prMB|Blocks|sectors|bytes)\\b", "N"},
    {"size", "[0-9]+ = N", "N = N"},
    {"size",
     "(sector|LBA|at|@|in:|out:|Blocks current:|remaining:|total:|end:|addr:|cnt:) *-?[0-9]+",
     "\\1 N"},
    {"measured feeding", "fill was [0-9]+%", "fill was N%"},
    {"measured feeding", "[0-9]+ times (empty|full)", "N times \\1"},
    {"measured feeding", "[0-9]+ puts and [0-9]+ gets", "N puts and N gets"},
    {"column padding", "  +", " "},
};

std::string replaceAll(const std::string& text, const Rule& rule) {
    regex_t re;
    if (regcomp(&re, rule.pattern, REG_EXTENDED) != 0)
        throw std::runtime_error(std::string("bad pattern ") + rule.pattern);
    std::string out;
    size_t pos = 0;
    regmatch_t m[3];
    while (pos <= text.size() &&
           regexec(&re, text.c_str() + pos, 3, m, pos == 0 ? 0 : REG_NOTBOL) == 0) {
        out.append(text, pos, static_cast<size_t>(m[0].rm_so));
        std::string replacement = rule.replacement;
        size_t group = replacement.find("\\1");
        if (group != std::string::npos)
            replacement.replace(group, 2,
                                m[1].rm_so < 0
                                    ? ""
                                    : text.substr(pos + static_cast<size_t>(m[1].rm_so),
                                                  static_cast<size_t>(m[1].rm_eo - m[1].rm_so)));
        out += replacement;
        if (m[0].rm_eo == 0) {
            if (pos < text.size())
                out += text[pos];
            ++pos;
        } else {
            pos += static_cast<size_t>(m[0].rm_eo);
        }
    }
    if (pos < text.size())
        out.append(text, pos);
    regfree(&re);
    return out;
}

std::string normalise(std::string line) {
    // Forum copies add or drop blanks at the line ends; they are not the tool's.
    size_t end = line.find_last_not_of(" \t");
    line = end == std::string::npos ? "" : line.substr(0, end + 1);
    for (const Rule& rule : kNormalisation)
        line = replaceAll(line, rule);
    return line;
}

std::vector<std::string> readLines(const std::string& fixture) {
    std::ifstream file(std::string(DRAVNEL_FIXTURES_DIR) + "/" + fixture);
    EXPECT_TRUE(file) << "missing fixture " << fixture;
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// Checks that `wanted` (real lines) appear in `produced` in order; prints them.
void expectInOrder(const std::vector<std::string>& wanted, const std::string& produced,
                   const std::string& label) {
    std::vector<std::string> lines;
    for (const std::string& l : daemonLines(produced))
        lines.push_back(normalise(l));
    size_t at = 0;
    for (const std::string& real : wanted) {
        if (real.empty())
            continue;  // blank lines: the daemon's line reader drops them too
        std::string target = normalise(real);
        size_t found = at;
        while (found < lines.size() && lines[found] != target)
            ++found;
        EXPECT_LT(found, lines.size())
            << label << ": real line not produced (in order): \"" << real << "\"\nnormalised: \""
            << target << "\"\nsimulator output:\n"
            << produced;
        if (found == lines.size())
            return;
        std::cout << "  matched " << label << ": " << real << "\n";
        at = found + 1;
    }
}

// --- the installed programs, without a drive ---------------------------------

struct InstalledCase {
    const char* name;
    const char* fixture;  // tests/fixtures/installed/NAME.txt
    const char* profile;  // drivesimctl profile, or nullptr
    const char* tool;     // the simulator's name (argv[0] as the real one had it)
    std::vector<std::string> args;
};

const InstalledCase kInstalled[] = {
    {"WodimVersion", "wodim-version", nullptr, "wodim", {"-version"}},
    {"CdrecordNameVersionInWodimProfile", "wodim-version", "wodim", "cdrecord", {"-version"}},
    {"WodimHelp", "wodim-help", nullptr, "wodim", {"-help"}},
    {"WodimBlankHelp", "wodim-blank-help", "wodim", "wodim", {"blank=help"}},
    {"WodimOpenFailure", "wodim-open-failure", nullptr, "wodim", {"dev=9,9,9", "-toc"}},
    {"WodimOpenFailureAtapi",
     "wodim-open-failure-atapi",
     nullptr,
     "wodim",
     {"dev=ATAPI:9,9,9", "-toc"}},
    {"CdrecordNameOpenFailureInWodimProfile",
     "wodim-open-failure-path",
     "wodim",
     "cdrecord",
     {"dev=/dev/nothing", "-toc"}},
    {"ReadomVersion", "readom-version", nullptr, "readom", {"-version"}},
    {"ReadomHelp", "readom-help", nullptr, "readom", {"-help"}},
    {"ReadomOpenFailure", "readom-open-failure", nullptr, "readom", {"dev=/dev/nothing", "f=-"}},
    {"CdrdaoOpenFailure", "cdrdao-open-failure", nullptr, "cdrdao", {"copy", "--device", "9,9,9"}},
    {"GrowisofsVersion", "growisofs-version", nullptr, "growisofs", {"-version"}},
    {"GrowisofsOpenFailureImage",
     "growisofs-open-failure-image",
     nullptr,
     "growisofs",
     {"-Z", "/dev/nothing=/etc/hostname"}},
    {"GrowisofsOpenFailure",
     "growisofs-open-failure",
     nullptr,
     "growisofs",
     {"-Z", "/dev/nothing", "-R", "/etc/hostname"}},
    {"DvdFormatUsage", "dvd+rw-format-usage", nullptr, "dvd+rw-format", {}},
    {"DvdFormatOpenFailure",
     "dvd+rw-format-open-failure",
     nullptr,
     "dvd+rw-format",
     {"/dev/nothing"}},
    {"MediaInfoUsage", "dvd+rw-mediainfo-usage", nullptr, "dvd+rw-mediainfo", {}},
    {"MediaInfoOpenFailure",
     "dvd+rw-mediainfo-open-failure",
     nullptr,
     "dvd+rw-mediainfo",
     {"/dev/nothing"}},
};

class InstalledFidelity : public SimFixture, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(InstalledFidelity, SameLinesStreamsAndStatus) {
    const InstalledCase& c = GetParam();
    std::vector<std::string> out, err;
    int status = -1;
    for (const std::string& line : readLines(std::string("installed/") + c.fixture + ".txt")) {
        if (line.rfind("# status: ", 0) == 0)
            status = std::stoi(line.substr(10));
        else if (line.rfind("out: ", 0) == 0)
            out.push_back(line.substr(5));
        else if (line.rfind("err: ", 0) == 0)
            err.push_back(line.substr(5));
    }
    if (c.profile)
        sim.ctl({"profile", c.profile});
    std::vector<std::string> argv = {toolPath(c.tool)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The installed programs were recorded in the C locale.
    std::map<std::string, std::string> env = sim.env();
    env["LC_ALL"] = "C";
    testsupport::RunResult r = testsupport::runProgram(argv, "", env, c.tool);
    EXPECT_EQ(r.status, status);
    expectInOrder(out, r.out, "stdout");
    expectInOrder(err, r.err, "stderr");
    // Nothing more than the real program prints.
    auto nonEmpty = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return !l.empty(); });
    };
    EXPECT_EQ(nonEmpty(daemonLines(r.out)), nonEmpty(out)) << r.out;
    EXPECT_EQ(nonEmpty(daemonLines(r.err)), nonEmpty(err)) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Drivesim, InstalledFidelity, ::testing::ValuesIn(kInstalled),
                         [](const auto& info) { return std::string(info.param.name); });

// --- transcripts of real runs with drives ------------------------------------

struct TranscriptCase {
    const char* name;
    const char* fixture;     // under tests/fixtures, "# " lines left out
    std::vector<int> lines;  // 1-based transcript lines to match (after the header)
    std::vector<std::vector<std::string>> setup;
    const char* tool;
    std::vector<std::string> args;
    int status;
    // Which stream the lines are on: "" merged; for a Brasero log the prefix
    // "BraseroGrowisofs stdout: " / "stderr: " names it.
    bool braseroStreams = false;
};

std::vector<int> range(int first, int last) {
    std::vector<int> v;
    for (int i = first; i <= last; ++i)
        v.push_back(i);
    return v;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const TranscriptCase kTranscripts[] = {
    // cdrtools cdrecord, no disc: the TEST UNIT READY report
    {"CdrecordNoMedium",
     "cdrecord/real-tur-no-medium.txt",
     join(range(11, 17), range(19, 29)),
     {{"fault", "sr1", "no-medium"}},
     "cdrecord",
     {"dev=0,1,0", "blank=all"},
     255},
    // wodim as Debian's cdrecord, no disc
    {"WodimNoMedium",
     "cdrecord/real-tur-no-medium-wodim.txt",
     join(join(range(2, 12), {14, 16}), range(17, 25)),
     {{"profile", "wodim"}, {"fault", "sr1", "no-medium"}},
     "cdrecord",
     {"blank=all", "dev=0,1,0"},
     255},
    // a verbose TAO data write, wodim 1.1.11
    {"WodimWriteVerbose",
     "cdrecord/real-write-verbose-wodim-1.1.11.txt",
     join(join(join(range(1, 4), range(6, 20)),
               join(range(34, 47), {49, 50, 52, 53, 54, 57, 58, 59, 60, 61, 62, 63, 65})),
          range(66, 70)),
     {{"profile", "wodim"}, {"insert", "sr0", "CD-R"}},
     "cdrecord",
     {"-v", "dev=@NODE0@", "gracetime=0", "@BIG@"},
     0},
    // -prcap of a DVD writer, wodim
    {"WodimPrcap",
     "cdrecord/real-prcap-wodim.txt",
     join({14, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27, 28, 30, 31, 32, 33, 34, 35, 36, 37},
          join(range(38, 52), range(54, 75))),
     {{"create", "gh", "--dev", "0,2,0", "--writes", "CD-R,CD-RW,DVD-R,DVD+R,DVD+RW", "--dvd-speed",
       "8"}},
     "wodim",
     {"dev=0,2,0", "-prcap"},
     0},
    // readom on an audio CD: the read error, the retries, the bad sector list
    {"ReadomAudioCdReadError",
     "readcd/real-readom-read-error-audio-cd.txt",
     join({2, 3, 4, 5, 7, 8}, range(10, 24)),
     {{"insert", "sr1", "CD-R"}},
     "readom",
     {"dev=0,1,0", "f=/dev/null", "sectors=0-1"},
     255},
    // growisofs: a write that fails, each line on its stream
    {"GrowisofsWriteErrorStreams",
     "growisofs/real-write-error-brasero-log.txt",
     {1, 2, 3, 25},
     {{"insert", "sr0", "DVD+R"}, {"fault", "sr0", "sense-error"}},
     "growisofs",
     {"-Z", "@NODE0@=@BIG@"},
     5,
     true},
    // dvd+rw-mediainfo of a DVD+R with one session written
    {"MediaInfoDvdPlusRAppendable",
     "dvd+rw-mediainfo/real-dvdplusr-blank-and-appendable.txt",
     join({32, 33, 34, 36, 37, 45, 46, 47}, range(48, 71)),
     {{"insert", "sr0", "DVD+R"}},
     "dvd+rw-mediainfo",
     {"@NODE0@"},
     0},
};

class TranscriptFidelity : public SimFixture,
                           public ::testing::WithParamInterface<TranscriptCase> {};

TEST_P(TranscriptFidelity, SimulatorPrintsTheRealLines) {
    const TranscriptCase& c = GetParam();
    std::vector<std::string> transcript;
    for (const std::string& line : readLines(c.fixture))
        if (line.rfind("# ", 0) != 0)
            transcript.push_back(line);
    for (const auto& step : c.setup)
        sim.ctl(expand(step));
    if (std::string(c.name) == "ReadomAudioCdReadError") {
        // an audio disc: write one audio track first
        Merged w = sim.run("cdrecord", expand(std::vector<std::string>{"dev=0,1,0", "gracetime=0",
                                                                       "-tao", "-audio", "@WAV@"}));
        ASSERT_EQ(w.status, 0) << w.out;
    }
    if (std::string(c.name) == "MediaInfoDvdPlusRAppendable") {
        Merged w = sim.run("growisofs", expand(std::vector<std::string>{"-Z", "@NODE0@=@IMAGE@"}));
        ASSERT_EQ(w.status, 0) << w.out;
    }
    std::vector<std::string> args = expand(c.args);
    std::vector<std::string> argv = {toolPath(c.tool)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string argv0 = std::string(c.tool) == "cdrecord" ? "wodim" : c.tool;
    if (std::string(c.name) == "CdrecordNoMedium")
        argv0 = "cdrecord";
    if (!c.braseroStreams) {
        // The real copies hold both streams as one, as the daemon reads them.
        std::vector<std::string> wrapped = {"/bin/bash", "-c",
                                            "exec -a \"$0\" \"$1\" \"${@:2}\" 2>&1", argv0};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        argv = wrapped;
    }
    testsupport::RunResult r = testsupport::runProgram(argv, "", sim.env(), argv0);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    std::vector<std::string> merged, out, err;
    for (int n : c.lines) {
        ASSERT_LE(static_cast<size_t>(n), transcript.size()) << c.fixture;
        std::string line = transcript[static_cast<size_t>(n - 1)];
        if (c.braseroStreams) {
            const std::string so = "BraseroGrowisofs stdout: ", se = "BraseroGrowisofs stderr: ";
            if (line.rfind(so, 0) == 0)
                out.push_back(line.substr(so.size()));
            else if (line.rfind(se, 0) == 0)
                err.push_back(line.substr(se.size()));
        } else {
            merged.push_back(line);
        }
    }
    if (c.braseroStreams) {
        expectInOrder(out, r.out, "stdout");
        expectInOrder(err, r.err, "stderr");
    } else {
        expectInOrder(merged, r.out, "merged");
    }
}

INSTANTIATE_TEST_SUITE_P(Drivesim, TranscriptFidelity, ::testing::ValuesIn(kTranscripts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
