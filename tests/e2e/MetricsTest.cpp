// GET /metrics as a monitoring system scrapes it: the Prometheus text
// exposition format, before, during and after a simulated burn.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;

namespace {

// Scrapes the metrics page before, during and after one simulated burn and compares the sample
// values. scrape() uses a connection of its own for each fetch and collects format violations as
// text instead of failing, so the test can report them all together. The burn runs in a second
// thread with its own client while the main thread polls, and a future carries the burn's last
// reply back.
struct Scrape {
    std::string head;                       // status line and headers
    std::map<std::string, double> samples;  // "name{labels}" -> value
    std::vector<std::string> problems;      // lines that break the format
};

// Fetches /metrics and checks every line against the exposition format:
// HELP and TYPE before a family's first sample, names and labels of the
// allowed characters, counters named _total, the dravnel_ prefix.
Scrape scrape(int port) {
    Scrape got;
    TcpClient client(port);
    // An HTTP/1.0 request without keep-alive, so the server's close after the response ends the
    // reading loop.
    client.send("GET /metrics HTTP/1.0\r\n\r\n");
    std::vector<std::string> lines;
    for (std::string line; client.readLine(line, 10000);)
        lines.push_back(line);
    size_t at = 0;
    // The first empty line separates the headers from the body.
    for (; at < lines.size() && !lines[at].empty(); ++at)
        got.head += lines[at] + "\n";
    // The patterns are static because the polling loop may call this function hundreds of times,
    // and building a regex is slow.
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*)");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
    // Inside a label value a backslash must be followed by a backslash, a quote or n, and a bare
    // quote ends the value. Numbers are plain decimals: 2000000 passes, 2e+06 does not.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(\\[\\"n]|[^"\\])*")"
        R"((,[a-zA-Z_][a-zA-Z0-9_]*="(\\[\\"n]|[^"\\])*")*\})? (-?[0-9]+(\.[0-9]+)?))");
    std::set<std::string> helped;
    std::map<std::string, std::string> typed;
    // The increment steps over the empty line. If there was none, at already equals lines.size()
    // and the loop does not run.
    for (++at; at < lines.size(); ++at) {
        const std::string& line = lines[at];
        std::smatch parts;
        if (std::regex_match(line, parts, help)) {
            helped.insert(parts[1]);
        } else if (std::regex_match(line, parts, type)) {
            typed[parts[1]] = parts[2];
            if (parts[2] == "counter" && !std::regex_search(parts[1].str(), std::regex("_total$")))
                got.problems.push_back("counter without _total: " + line);
        } else if (std::regex_match(line, parts, sample)) {
            const std::string name = parts[1];
            // The name is taken without its labels, so one HELP and TYPE pair serves all samples
            // of a family, but both must have come earlier in the text.
            if (!helped.count(name) || !typed.count(name))
                got.problems.push_back("sample before its HELP and TYPE: " + line);
            if (name.rfind("dravnel_", 0) != 0)
                got.problems.push_back("name without the prefix: " + line);
            // Splits at the last blank, since label values may contain blanks themselves. A line
            // ending in {state="free"} 1 gives the key up to the brace and the value 1.
            const size_t blank = line.rfind(' ');
            got.samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
        } else {
            got.problems.push_back("not in the format: " + line);
        }
    }
    return got;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// Samples are looked up by their literal text, so the order of the labels is part of the key.
const char* const kDataCdSuccess =
    R"(dravnel_jobs_finished_total{kind="data",medium="cd",result="success"})";

TEST(Metrics, ScrapesParseAndTheCountersMoveWithABurn) {
    DaemonHarness daemon;
    // The quote in the model name is there for the escaping check at the end of the test.
    daemon.addSimulatedDrive("sr0", "0,0,0", "DRAVNEL", "Quote\"Drive");
    daemon.env["DRAVNEL_SIM_SPEED"] = "0.02";
    // The limit of 7 is expected back in dravnel_connections_limit.
    daemon.writeConfig("ejectOnReservation = off\nmaxOpenConnections = 7\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});

    Scrape before = scrape(daemon.port);
    EXPECT_NE(before.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos)
        << before.head;
    EXPECT_TRUE(before.problems.empty()) << joined(before.problems);
    EXPECT_EQ(before.samples["dravnel_connections_limit"], 7);
    EXPECT_EQ(before.samples["dravnel_configuration_error"], 0);
    EXPECT_EQ(before.samples[R"(dravnel_writers{state="free"})"], 1);
    EXPECT_EQ(before.samples[kDataCdSuccess], 0);
    EXPECT_EQ(before.samples["dravnel_written_bytes_total"], 0);
    EXPECT_EQ(before.samples.count(R"(dravnel_build_info{version="2.6.92n",edition="Elite"})"), 1u);

    // launch::async forces a separate thread. A deferred call would start only at get(), after the
    // polling loop.
    auto burn = std::async(std::launch::async, [&daemon] {
        TcpClient c(daemon.port);
        c.sendLine("DVLP");
        c.readReply();
        c.sendLine("newSession");
        c.readReply();
        const std::string data(2000000, 'm');
        // The command line announces the size, and exactly that many bytes follow its line feed.
        c.send("putFile big.bin " + std::to_string(data.size()) + " 644 0\n" + data);
        c.readReply();
        c.sendLine("burnSession");
        // The reply comes when the burn has ended, hence the long limit. back() on an empty vector
        // is undefined, so no reply becomes an empty string.
        std::vector<std::string> reply = c.readReply(120000);
        return reply.empty() ? std::string() : reply.back();
    });
    // While the job runs, the writer leaves the free state and the
    // connection counts as open.
    bool sawBusyWriter = false;
    Scrape during;
    // Stops at the first scrape without a free writer, which stays in `during` for the check
    // below. wait_for both paces the polling and ends it when the burn is over.
    for (int i = 0; i < 500 && !sawBusyWriter; ++i) {
        during = scrape(daemon.port);
        ASSERT_TRUE(during.problems.empty()) << joined(during.problems);
        sawBusyWriter = during.samples[R"(dravnel_writers{state="free"})"] == 0;
        if (burn.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
            break;
    }
    EXPECT_TRUE(sawBusyWriter);
    if (sawBusyWriter) {
        // Only the burn's connection is expected in the count, not the one that fetches the
        // metrics.
        EXPECT_EQ(during.samples["dravnel_connections_open"], 1);
    }
    // get() waits for the burn's reply, so the next scrape sees the finished job.
    ASSERT_EQ(burn.get(), "OK cdrecord success") << daemon.output();

    Scrape after = scrape(daemon.port);
    EXPECT_TRUE(after.problems.empty()) << joined(after.problems);
    EXPECT_EQ(after.samples[kDataCdSuccess], 1);
    EXPECT_GE(after.samples["dravnel_written_bytes_total"], 2000000);
    EXPECT_EQ(after.samples[R"(dravnel_writers{state="free"})"], 1);
    // The writer's name reaches its label escaped.
    bool quoted = false;
    // The search text has no closing quote, so the label may continue after the model name.
    for (const auto& [name, value] : after.samples)
        quoted |= name.find(R"(name="DRAVNEL Quote\"Drive)") != std::string::npos;
    EXPECT_TRUE(quoted) << after.head;
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
