// Accounts over the wire: login, changePassword and newAccount against the
// running daemon with its accounts file, a stand-in mail program first on
// PATH, and a log that must never show a password.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// Runs a real daemon process and compares three views of it: the replies to a client, the accounts
// file on disk and the captured log. SetUp prepares the accounts file and the mail script but
// starts nothing, so a test can still replace either one before it calls startDaemon with its own
// configuration lines. client() connects to the daemon's port and therefore comes after
// startDaemon. Log checks come last, after waiting for a late log line, and TearDown expects a
// running daemon to end with status 0.
class AccountsOverProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        // writeMail, called at the end of SetUp, puts its script into this directory.
        mkdir(binDir.c_str(), 0755);
        const char* path = getenv("PATH");
        // The inherited directories stay behind binDir because the mail script itself finds cat
        // through PATH. The fallback covers an environment without PATH, where getenv returns
        // null.
        daemon.env["PATH"] = binDir + ":" + (path ? path : "/usr/bin:/bin");
        // Kept in a member because LoginAndChangePassword later searches the log for this stored
        // form as well as for the clear passwords.
        annaForm = Accounts::storedForm("Anna-Pass-1");
        writeFile(accountsPath, "anna:" + annaForm + ":anna@example.org\n");
        writeMail(0);
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }

    void startDaemon(const std::string& extraConfig = "") {
        // The tests look for logged commands, so the log level is set here for all of them.
        // extraConfig follows as whole lines, and each needs its own line feed.
        daemon.writeConfig("logLevel = 9\n" + extraConfig);
        daemon.start();
        // Returns only once the daemon has printed its startup line, so that a test does not
        // connect too early.
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    // A mail program that keeps its arguments and its standard input and
    // ends with `status`.
    void writeMail(int status) {
        // printf repeats its format for each argument, which gives one argument per line in
        // mail.args. cat reads the whole message before the exit, so mail.input is filled even
        // when `status` reports a failure. Both files are overwritten by the next call and show
        // the latest mail only.
        writeFile(binDir + "/mail",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" +
                      daemon.path("mail.args") + "'\n" + "cat > '" + daemon.path("mail.input") +
                      "'\n" + "exit " + std::to_string(status) + "\n",
                  0755);
    }

    // A greeted client at `level`.
    std::unique_ptr<TcpClient> client(int level = 4) {
        Lines greeting;
        auto c = protocolClient(daemon.port, level, "", &greeting);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns
        // void.
        EXPECT_EQ(lastLine(greeting), "OK connected");
        return c;
    }

    // Every secret of the test must be absent from the log.
    void expectLogWithout(const std::vector<std::string>& secrets) {
        // Takes one snapshot of the output. A missing secret proves something only when the log
        // has caught up, so callers first use waitForOutput on a line written after the secret was
        // sent.
        const std::string log = daemon.output();
        for (const std::string& secret : secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
    }

    // Must stay declared before binDir and accountsPath: members are initialized in declaration
    // order, and both take their values from the daemon harness.
    DaemonHarness daemon;
    std::string binDir = daemon.path("bin");
    std::string accountsPath = daemon.configDir + "/accounts";
    std::string annaForm;
};

TEST_F(AccountsOverProtocol, LoginAndChangePassword) {
    startDaemon("anonymousUse = off\n");
    auto c = client();
    const struct {
        const char* line;
        const char* reply;
    } before[] = {
        {"noop", "ERR Anonymous use is not permitted."},
        {"", "ERR Anonymous use is not permitted."},
        {"system Linux 2.4", "OK "},
        {"user noID joe", "OK "},
        {"client Skivara 3", "OK "},
        {"vm Java 17", "OK "},
        {"login anna Anna-Pass-2", "ERR Invalid password."},
        {"login nobody Anna-Pass-1", "ERR Unknown user."},
        {"login anna", "ERR error in command"},
        {"noop", "ERR Anonymous use is not permitted."},
        {"login anna Anna-Pass-1", "OK LOGIN completed"},
        {"noop", "OK "},
        {"changePassword", "ERR error in command"},
        {"changePassword Anna-Pass-3", "OK "},
    };
    // The order of the rows matters, since all run on one connection. noop is refused until the
    // correct login succeeds, refused logins leave that unchanged, and the last row leaves
    // Anna-Pass-3 as the valid password for the checks below.
    for (const auto& step : before)
        EXPECT_EQ(ask(*c, step.line), Lines{step.reply}) << step.line;

    // A second connection shows that the change holds beyond the session that made it: the old
    // password is refused and the new one accepted.
    auto again = client();
    EXPECT_EQ(ask(*again, "login anna Anna-Pass-1"), Lines{"ERR Invalid password."});
    EXPECT_EQ(ask(*again, "login anna Anna-Pass-3"), Lines{"OK LOGIN completed"});

    const std::string file = readFile(accountsPath);
    std::smatch record;
    // regex_match has to cover the whole file, so an additional record or a lost address fails
    // here. The group captures the new stored form.
    ASSERT_TRUE(std::regex_match(file, record, std::regex("anna:([^:]+):anna@example.org\n")))
        << file;
    EXPECT_TRUE(Accounts::matchesStoredForm("Anna-Pass-3", record[1].str().c_str()));
    ASSERT_TRUE(daemon.waitForOutput("L2 changePassword xxxx"));
    EXPECT_NE(daemon.output().find("L2 login anna xxxx"), std::string::npos);
    // The shared prefix "Anna-Pass-" covers the old, the new and the mistyped password in one
    // search. The stored forms before and after the change must be absent too.
    expectLogWithout({"Anna-Pass-", annaForm, record[1].str()});
}

// A record with the stored form of an empty password (left by an older
// tool): the empty password ("%" decodes to nothing) never logs in.
TEST_F(AccountsOverProtocol, EmptyPasswordNeverLogsIn) {
    // Replaces the file from SetUp, so x is the only account.
    writeFile(accountsPath, "x:" + Accounts::storedForm("") + ":\n");
    startDaemon("anonymousUse = off\n");
    auto c = client();
    EXPECT_EQ(ask(*c, "login x %"), Lines{"ERR Invalid password."});
    EXPECT_EQ(ask(*c, "noop"), Lines{"ERR Anonymous use is not permitted."});
}

// The password tools in other processes and the daemon's changePassword
// and newAccount edit the file at the same time: no account is lost, and a
// name added twice at once is added once.
TEST_F(AccountsOverProtocol, ParallelToolAndProtocolEditsKeepEveryAccount) {
    startDaemon("anonymousUse = off\n");
    auto c = client();
    ASSERT_EQ(ask(*c, "login anna Anna-Pass-1"), Lines{"OK LOGIN completed"});
    std::atomic<bool> toolsDone{false};
    // A plain int is enough: only the changer thread writes it, and the main thread reads it after
    // the join.
    int rounds = 0;
    std::thread changer([&] {
        // i follows rounds, so after three passes rounds is 3 and the names are proto0 to proto2.
        // The flag is tested between passes only, so each counted pass has sent both of its
        // commands.
        for (int i = 0; !toolsDone; i = ++rounds) {
            EXPECT_EQ(ask(*c, "changePassword Anna-Pass-" + std::to_string(i % 10)), Lines{"OK "});
            EXPECT_EQ(ask(*c, "newAccount proto" + std::to_string(i) + " p@example.org"),
                      Lines{"OK added"});
        }
    });
    constexpr int kTools = 8;
    constexpr int kAddsPerTool = 25;
    std::atomic<int> inUse{0};
    std::vector<std::thread> tools;
    // Points the tools at the daemon's configuration directory, so that both sides edit the same
    // accounts file.
    const std::map<std::string, std::string> env = {{"CONFIGDIR", daemon.configDir}};
    // t is captured by value because the loop changes it while earlier threads still run. What is
    // captured by reference outlives the threads, which are joined below.
    for (int t = 0; t < kTools; ++t)
        tools.emplace_back([&, t] {
            for (int i = 0; i < kAddsPerTool; ++i) {
                RunResult r = runProgram(
                    {binPath("Dvluseradd"), "tool" + std::to_string(t) + "-" + std::to_string(i)},
                    "pw\n", env);
                EXPECT_EQ(r.status, 0) << r.out;
                // The exit status is not checked here, since all attempts but one are expected to
                // be refused. The refusals are counted through their message.
                RunResult twin = runProgram({binPath("Dvluseradd"), "twin"}, "pw\n", env);
                if (twin.out.find("ID already in use.") != std::string::npos)
                    ++inUse;
            }
        });
    for (auto& t : tools)
        t.join();
    // Set only after the tools are joined, so protocol edits go on during their whole run. Joining
    // the changer before setting the flag would wait forever.
    toolsDone = true;
    changer.join();

    const std::string file = readFile(accountsPath);
    for (int t = 0; t < kTools; ++t)
        for (int i = 0; i < kAddsPerTool; ++i) {
            const std::string id = "tool" + std::to_string(t) + "-" + std::to_string(i);
            // The line feed and the colon pin the whole name: a search for "tool1-2" alone would
            // also be satisfied by "tool1-20".
            EXPECT_NE(file.find("\n" + id + ":"), std::string::npos) << id;
        }
    // Without a completed round the loop below would check nothing and still pass.
    EXPECT_GT(rounds, 0);
    for (int i = 0; i < rounds; ++i)
        EXPECT_NE(file.find("\nproto" + std::to_string(i) + ":"), std::string::npos) << i;
    EXPECT_EQ(file.rfind("anna:", 0), 0u) << file.substr(0, 200);
    size_t twin = file.find("\ntwin:");
    EXPECT_NE(twin, std::string::npos);
    EXPECT_EQ(file.find("\ntwin:", twin + 1), std::string::npos);
    // 8 tools with 25 attempts each make 200 tries for the same name; one adds it and 199 find it
    // in use.
    EXPECT_EQ(inUse.load(), kTools * kAddsPerTool - 1);
}

// Lines longer than the limit: the rest of a password-bearing line is
// dropped unread and unlogged; a line of exactly the limit is one command.
TEST_F(AccountsOverProtocol, SplitLinesNeverLogAPassword) {
    startDaemon();
    auto c = client();
    const std::string tail = "TailOfTheSecret";
    for (const char* command : {"login anna ", "changePassword ", "LOGIN anna "}) {
        // "login anna " has 11 bytes, so the tail starts at byte 1111, well past the 1023 that
        // fit, and the line is 1126 bytes long.
        std::string line = command + std::string(1100, 'p') + tail;
        c->sendLine(line);
        Lines reply = c->readReply();
        ASSERT_EQ(reply.size(), 1u) << command;
        EXPECT_EQ(reply[0].rfind("ERR ", 0), 0u) << command;
        EXPECT_EQ(ask(*c, "noop"), Lines{"OK "}) << "the rest ran as a command";
    }
    // 1023 bytes and the line feed: one command, no "ERR empty command".
    std::string exact = "noop" + std::string(1023 - 4, ' ');
    c->sendLine(exact);
    EXPECT_EQ(c->readReply(), Lines{"OK "});
    // A stray reply to the line feed of the previous line would be read here in place of this OK.
    EXPECT_EQ(ask(*c, "noop"), Lines{"OK "});
    ASSERT_TRUE(daemon.waitForOutput("command: <noop>"));
    // Fifty p's instead of all 1100 also find a line that was logged only in part.
    expectLogWithout({tail, std::string(50, 'p')});
    EXPECT_EQ(daemon.output().find("empty command"), std::string::npos);
}

TEST_F(AccountsOverProtocol, OlderClientsAreNotVerified) {
    startDaemon("anonymousUse = off\n");
    auto c = client(2);
    // A level 2 client gets OK even for a wrong password, but that OK grants nothing: the noop
    // after it is still refused.
    EXPECT_EQ(ask(*c, "login anna wrong"), Lines{"OK LOGIN completed"});
    EXPECT_EQ(ask(*c, "noop"), Lines{"ERR Anonymous use is not permitted."});
}

TEST_F(AccountsOverProtocol, NewAccountNamesAndAddresses) {
    startDaemon();
    auto c = client();
    // The rows run in order on one daemon, so the second "Log" meets the account made by the
    // first. Both "bob" rows carry an acceptable name, so their refusal comes from the address
    // alone: one begins with a dash, the other lists two addresses.
    const struct {
        const char* name;
        const char* address;
        const char* reply;
    } cases[] = {
        {"log", "x@example.org", "ERR reserved user name"},
        {"bin", "x@example.org", "ERR reserved user name"},
        {"x.log", "x@example.org", "ERR reserved user name"},
        {"a.vlog", "x@example.org", "ERR reserved user name"},
        {"CDinfos", "x@example.org", "ERR reserved user name"},
        {"lineStr", "x@example.org", "ERR reserved user name"},
        {"a-b", "x@example.org", "ERR invalid user name"},
        {"a/b", "x@example.org", "ERR invalid user name"},
        {"a..b", "x@example.org", "ERR invalid user name"},
        {"a:b", "x@example.org", "ERR invalid user name"},
        {"a\\b", "x@example.org", "ERR invalid user name"},
        {"bob", "-oQ/tmp/x@example.org", "ERR invalid eMail address"},
        {"bob", "a@example.org,-f@example.org", "ERR invalid eMail address"},
        {"anna", "x@example.org", "ERR ID already in use."},
        // Reserved names are compared with case.
        {"Log", "log@example.org", "OK added"},
        {"Log", "log@example.org", "ERR ID already in use."},
    };
    for (const auto& k : cases) {
        const std::string line = std::string("newAccount ") + k.name + " " + k.address;
        // Removes the record of an earlier row, so that the file's existence speaks for this row
        // only.
        unlink(daemon.path("mail.args").c_str());
        EXPECT_EQ(ask(*c, line), Lines{k.reply}) << line;
        // Only an accepted name runs the mail program.
        EXPECT_EQ(fileExists(daemon.path("mail.args")), std::string(k.reply) == "OK added") << line;
    }
    const std::string file = readFile(accountsPath);
    // Matches the whole file, so a record left by any refused row would fail the test.
    EXPECT_TRUE(std::regex_match(
        file, std::regex("anna:[^:\n]+:anna@example.org\nLog:[^:\n]+:log@example.org\n")))
        << file;
}

TEST_F(AccountsOverProtocol, NewAccountMailsItsPassword) {
    startDaemon();
    auto c = client();
    EXPECT_EQ(ask(*c, "newAccount bert bert@example.org"), Lines{"OK added"});
    EXPECT_EQ(readFile(daemon.path("mail.args")), "-s\nLumacast Account\nbert@example.org\n");
    // The reply never contains the generated password; the captured mail is the only place to read
    // it. The text needs a named string, because smatch keeps iterators into it.
    const std::string message = readFile(daemon.path("mail.input"));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, std::regex("User: bert, Password: ([A-Z]{8})\n")))
        << message;
    const std::string password = match[1];

    std::smatch record;
    const std::string file = readFile(accountsPath);
    ASSERT_TRUE(std::regex_search(file, record, std::regex("\nbert:([^:\n]+):bert@example.org\n$")))
        << file;
    const std::string form = record[1];
    EXPECT_TRUE(Accounts::matchesStoredForm(password.c_str(), form.c_str()));

    // newAccount does not log in; the mailed password does.
    EXPECT_EQ(ask(*c, "changePassword x"), Lines{"ERR Not logged in."});
    EXPECT_EQ(ask(*c, "login bert " + password), Lines{"OK LOGIN completed"});
    // Ends the session so that its closing log line can be awaited before the log is searched.
    c->sendLine("quit");
    c->readReply();
    ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
    EXPECT_NE(daemon.output().find("login bert xxxx"), std::string::npos);
    expectLogWithout({password, form});
}

TEST_F(AccountsOverProtocol, FailedMailRemovesTheAccount) {
    // Replaces the succeeding script from SetUp.
    writeMail(1);
    startDaemon();
    auto c = client();
    const std::string before = readFile(accountsPath);
    EXPECT_EQ(ask(*c, "newAccount carl carl@example.org"),
              Lines{"ERR Sending an eMail to carl@example.org failed."});
    // Comparing the whole file shows that the new record is gone and anna's is untouched.
    EXPECT_EQ(readFile(accountsPath), before);
    EXPECT_TRUE(std::regex_match(readFile(daemon.path("mail.input")),
                                 std::regex("User: carl, Password: [A-Z]{8}\n")));
    // A record left behind would change this reply to "ERR ID already in use."
    EXPECT_EQ(ask(*c, "newAccount carl carl@example.org"),
              Lines{"ERR Sending an eMail to carl@example.org failed."})
        << "the name is free again";
}

}  // namespace
