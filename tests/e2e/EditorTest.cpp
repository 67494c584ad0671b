// The configuration editor of the running daemon: forms posted with and
// without the administrator password, password changes, bad values, the
// reload that waits for the last protocol session, and the support page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/DaemonHarness.h"

using namespace testsupport;

namespace {

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class Editor : public ::testing::Test {
protected:
    // Long enough that a form answered without the wait never takes as long.
    static constexpr std::chrono::milliseconds kLoginDelay{500};
    void SetUp() override {
        daemon.useShippedPages();
        daemon.writeConfig("logLevel = 5\nejectOnDone = on\n");
        // The editor rewrites lines written as name=value in place.
        std::string text = readFile(configFile());
        for (size_t at; (at = text.find(" = ")) != std::string::npos;)
            text.replace(at, 3, "=");
        writeFile(configFile(), text);
        writeFile(daemon.configDir + "/password", "secret", 0600);
        // The wait after the third wrong password lasts kLoginDelay, not 2 s.
        daemon.env["DRAVNEL_LOGIN_DELAY_MS"] = std::to_string(kLoginDelay.count());
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        ASSERT_TRUE(waitForReloads(1));
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }
    std::string configFile() const { return daemon.configDir + "/config"; }
    std::string post(const std::string& path, const std::string& body) {
        return httpExchange(daemon.port, "POST " + path +
                                             " HTTP/1.0\r\nContent-Type: "
                                             "application/x-www-form-urlencoded\r\n"
                                             "Content-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::string get(const std::string& path) {
        return httpExchange(daemon.port, "GET " + path + " HTTP/1.0\r\n\r\n");
    }
    bool waitForReloads(size_t count) {
        for (int i = 0; i < 200; ++i) {
            if (occurrences(daemon.output(), "Config::reload() started") >= count)
                return true;
            usleep(50000);
        }
        return false;
    }
    size_t reloads() { return occurrences(daemon.output(), "Config::reload() started"); }
    std::unique_ptr<TcpClient> protocolSession() {
        auto client = std::make_unique<TcpClient>(daemon.port);
        client->sendLine("DVLP");
        std::vector<std::string> greeting = client->readReply();
        EXPECT_FALSE(greeting.empty());
        if (!greeting.empty()) {
            EXPECT_EQ(greeting.back(), "OK connected");
        }
        client->sendLine("setProtocol 4");
        client->readReply();
        return client;
    }

    DaemonHarness daemon;
};

TEST_F(Editor, AcceptedFormSavesInPlaceAndReloadsAtOnce) {
    const std::string before = readFile(configFile());
    ASSERT_NE(before.find("\nejectOnDone=on\n"), std::string::npos) << before;

    const std::string page =
        post("/config/general.html", "ejectOnDone=off&password=secret&save=Save");
    // 15 is the length of "HTTP/1.0 200 OK".
    EXPECT_EQ(page.substr(0, 15), "HTTP/1.0 200 OK") << page;
    EXPECT_NE(page.find("<font color=\"#008000\">OK</font>"), std::string::npos) << page;
    std::string expected = before;
    // The 14 characters of "ejectOnDone=on" give way to 15, and everything else stays. Comparing
    // the file with this text shows that no other line was moved or rewritten.
    expected.replace(expected.find("ejectOnDone=on"), 14, "ejectOnDone=off");
    // The line changed where it stands; values the reload found out (such
    // as cdrecordWantsTAO) may follow at the end.
    EXPECT_EQ(readFile(configFile()).substr(0, expected.size()), expected);
    // No protocol session was open: the reload ran before the page was built.
    EXPECT_EQ(reloads(), 2u);
    EXPECT_EQ(page.find("Reload config pending"), std::string::npos) << page;
    // The page shows the setting with blanks around the sign, unlike the file, where it is written
    // without them.
    EXPECT_NE(get("/config.html").find("ejectOnDone = off"), std::string::npos);
    // The typed password stays in the answer's form, and only there.
    EXPECT_NE(page.find("value=\"secret\""), std::string::npos);
    EXPECT_EQ(get("/config/general.html").find("value=\"secret\""), std::string::npos);
    // The password must not reach the daemon's output either.
    EXPECT_EQ(daemon.output().find("secret"), std::string::npos);

    // Off, then on (the ticked box after the hidden field), leaves it on.
    post("/config/general.html", "ejectOnDone=off&ejectOnDone=on&password=secret");
    // Both fields carry the same name, and the later one decides.
    EXPECT_NE(readFile(configFile()).find("\nejectOnDone=on\n"), std::string::npos);
}

// Two sessions are open so that the test can tell "a session closed" from "the last session
// closed". HTTP requests don't hold the reload back, as the test above shows by reloading during
// its own post.
TEST_F(Editor, ReloadWaitsForTheLastProtocolSession) {
    auto first = protocolSession();
    auto second = protocolSession();
    const std::string page = post("/config/general.html", "ejectOnDone=off&password=secret");
    EXPECT_NE(page.find("Reload config pending"), std::string::npos) << page;
    EXPECT_NE(page.find("Close all connections"), std::string::npos);
    // Still the reload from the start: the accepted form has only been noted as pending.
    EXPECT_EQ(reloads(), 1u);

    first.reset();
    // The daemon notices the close on its own time. Checking before this line is logged could find
    // no reload merely because the close had not been handled yet.
    ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
    EXPECT_NE(get("/config/general.html").find("Reload config pending"), std::string::npos);
    EXPECT_EQ(reloads(), 1u);

    second.reset();
    // The awaited line marks the start of the reload, not its end, hence the polling of the notice
    // that follows.
    ASSERT_TRUE(waitForReloads(2)) << daemon.output();
    // The reload runs every tool check first (slow in the sanitizer builds).
    for (int i = 0;
         i < 600 && get("/status.html").find("Reload config pending") != std::string::npos; ++i)
        usleep(50000);
    // Also catches the case where the loop above ran out of rounds with the notice still showing.
    EXPECT_EQ(get("/config/general.html").find("Reload config pending"), std::string::npos);
    EXPECT_NE(get("/config.html").find("ejectOnDone = off"), std::string::npos);
}

// Covers a wrong password, a missing one, two new passwords that differ, and a bad value sent with
// the right password. The same snapshot serves all cases, since none may change the file.
TEST_F(Editor, RefusedFormsLeaveTheFilesAlone) {
    const std::string before = readFile(configFile());
    struct Case {
        const char* body;
        const char* shown;
        // Text awaited in the daemon's output, while the field above is looked for in the answer
        // page.
        const char* logged;
    };
    const Case cases[] = {
        {"ejectOnDone=off&password=wrong", "<font color=\"#FF0000\">Invalid password</font>",
         "HTTPServer::run(): Invalid password"},
        {"ejectOnDone=off", "<font color=\"#FF0000\">Invalid password</font>",
         "HTTPServer::run(): Invalid password"},
        {"password=secret&newPassword=one&newPassword2=two",
         "<font color=\"#FF0000\">Do not match</font>", "HTTPServer::run(): Do not match"},
        {"password=secret&ejectOnDone=maybe", "name=\"ejectOnDone\" value=\"on\"",
         "HTTPServer::run(): invalid boolean"},
    };
    for (const Case& c : cases) {
        const std::string page = post("/config/general.html", c.body);
        // A refusal is still a 200 answer; only the page's text and the log tell it from a
        // success.
        EXPECT_EQ(page.substr(0, 15), "HTTP/1.0 200 OK") << c.body;
        EXPECT_NE(page.find(c.shown), std::string::npos) << c.body;
        EXPECT_TRUE(daemon.waitForOutput(c.logged)) << c.body;
        EXPECT_EQ(readFile(configFile()), before) << c.body;
        // Matters most for the case with two new passwords, where the old one must survive.
        EXPECT_EQ(readFile(daemon.configDir + "/password"), "secret");
    }
    // The refused form's values were shown in its answer only.
    EXPECT_NE(post("/config/general.html", "ejectOnDone=off&password=wrong")
                  .find("name=\"ejectOnDone\" value=\"on\">"),
              std::string::npos);
    // In the answer above the tag closes right after value="on", so the box is unticked as posted.
    // A newly fetched page has it ticked, which shows that the refused "off" was not kept.
    EXPECT_NE(get("/config/general.html").find("value=\"on\" checked=\"checked\"> ejectOnDone"),
              std::string::npos);
    EXPECT_EQ(reloads(), 1u);
}

// Wrong passwords from one address, each on a connection of its own as a
// browser posts them: three are answered at once, each further one after
// the delay, each logged with the peer. The right password is still taken
// (after the delay) and starts the count anew.
TEST_F(Editor, WrongPasswordsAreSlowedPerPeer) {
    using Clock = std::chrono::steady_clock;
    const std::string before = readFile(configFile());
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const auto start = Clock::now();
        const std::string page = post("/config/general.html",
                                      "ejectOnDone=off&password=guess" + std::to_string(attempt));
        const auto took = Clock::now() - start;
        EXPECT_NE(page.find("Invalid password"), std::string::npos) << attempt;
        if (attempt <= 3) {
            EXPECT_LT(took, kLoginDelay) << attempt;
        } else {
            EXPECT_GE(took, kLoginDelay) << attempt;
        }
    }
    EXPECT_TRUE(daemon.waitForOutput("editor password wrong from 127.0.0.1 (5 from this address)"))
        << daemon.output();
    EXPECT_EQ(daemon.output().find("guess"), std::string::npos) << "password in the log";
    EXPECT_EQ(readFile(configFile()), before);

    auto start = Clock::now();
    EXPECT_NE(post("/config/general.html", "password=secret").find("#008000"), std::string::npos);
    EXPECT_GE(Clock::now() - start, kLoginDelay);
    start = Clock::now();
    EXPECT_NE(post("/config/general.html", "password=guess6").find("Invalid password"),
              std::string::npos);
    EXPECT_LT(Clock::now() - start, kLoginDelay);
}

// The "+" in the form stands for a blank, so "N3w+pass" is stored as "N3w pass", with no newline
// after it. The old password must fail and the new one work without a restart in between.
TEST_F(Editor, PasswordChangeTakesEffectAtOnce) {
    const std::string page =
        post("/config/password.html", "password=secret&newPassword=N3w+pass&newPassword2=N3w+pass");
    EXPECT_NE(page.find("<font color=\"#008000\">OK</font>"), std::string::npos) << page;
    EXPECT_EQ(readFile(daemon.configDir + "/password"), "N3w pass");
    EXPECT_NE(post("/config/general.html", "password=secret").find("Invalid password"),
              std::string::npos);
    EXPECT_NE(post("/config/general.html", "password=N3w+pass").find("#008000"), std::string::npos);
}

TEST_F(Editor, SupportPageShowsTheLogOnlyWithThePassword) {
    const std::string refused = post("/support.html", "password=wrong");
    EXPECT_NE(refused.find("Invalid password"), std::string::npos) << refused;
    // The placeholder comment is still in the page, so no log text was put in its place.
    EXPECT_NE(refused.find("<pre id=\"log\"><!-- log --></pre>"), std::string::npos);

    const std::string shown = post("/support.html", "password=secret&show=Show+the+log");
    EXPECT_NE(shown.find("#008000"), std::string::npos) << shown;
    const size_t log = shown.find("<pre id=\"log\">");
    ASSERT_NE(log, std::string::npos);
    // The search starts at the log element, so a match earlier in the page would not count.
    EXPECT_NE(shown.find("Config::reload() started", log), std::string::npos) << shown;
    // No reload and no notice for the support form.
    EXPECT_EQ(shown.find("Reload config pending"), std::string::npos);
    EXPECT_EQ(get("/config/general.html").find("Reload config pending"), std::string::npos);
    EXPECT_EQ(reloads(), 1u);
}

// The line appears once the session is over, so the client is closed first and the file is polled
// afterwards.
TEST_F(Editor, ProtocolConnectionLeavesItsConnectsLine) {
    {
        auto client = protocolSession();
        // An identity with a blank in it.
        client->sendLine("user two%20words bob");
        client->readReply();
        client->sendLine("quit");
        client->waitClosed();
    }
    std::string line;
    // Allows about 5 seconds. The file may not exist yet or may still be empty, so both are tested
    // before the loop stops.
    for (int i = 0; i < 100; ++i) {
        if (fileExists(daemon.logDir + "/connects") &&
            !(line = readFile(daemon.logDir + "/connects")).empty())
            break;
        usleep(50000);
    }
    // One session gives exactly one line; the count also shows that its newline has been written.
    ASSERT_EQ(occurrences(line, "\n"), 1u) << line;
    // Date, time, identity, duration and bytes: five fields, however the
    // identity was written.
    std::vector<std::string> fields;
    for (size_t at = 0; at < line.size();) {
        const size_t end = line.find_first_of(" \n", at);
        // Neighbouring separators give end == at and add no field: "a  b" followed by a newline
        // yields just "a" and "b".
        if (end > at)
            fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_NE(fields[2].find("two_words"), std::string::npos) << line;
    // This session transferred no data, so its byte count is zero.
    EXPECT_EQ(fields[4], "0");
}

}  // namespace
