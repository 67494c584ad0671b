// Login and the account commands inside one session: the accounts file, the
// older protocol levels, PAM through a stand-in gate, identity, and what is
// left of a clear password once its command has run.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "accounts/Accounts.h"
#include "foundation/LineReader.h"
#include "protocol/NameRules.h"
#include "protocol/RuntimeObjects.h"
#include "support/ExceptionCapture.h"

using namespace protocoltest;
using testsupport::readFile;
using testsupport::writeFile;
using Lines = std::vector<std::string>;

namespace {

// Gives the password part of a traditional accounts record: the crypt result for the salt "YQ"
// without its first two characters, which repeat the salt. The result lies inside data, so it is
// copied into a string before data goes out of scope.
std::string legacyForm(const char* clear) {
    struct crypt_data data {};
    return std::string(crypt_r(clear, "YQ", &data) + 2);
}

// Gives each test its own accounts file with two records, one in the current stored form and one
// in the traditional form, and runtime objects built from a scoped configuration.
class Login : public ::testing::Test {
protected:
    void SetUp() override {
        // The path must be set before rebuild, which makes the accounts object from the
        // configuration. The file itself may be written afterwards, because it is opened when a
        // command needs it.
        config->accountsFile = accountsPath;
        RuntimeObjects::rebuild(config.get());
        annaForm = Accounts::storedForm("s3cret-anna");
        // A record is name, stored password and mail address, separated by colons. The address may
        // be empty, as it is for dave.
        writeFile(accountsPath, "anna:" + annaForm + ":anna@example.org\n" +
                                    "dave:" + legacyForm("old-dave") + ":\n");
    }
    void TearDown() override { RuntimeObjects::clear(); }

    // A connection at protocol level 3 that described itself as Linux-joe.
    std::unique_ptr<FakeConnection> anonymousClient() {
        auto client = std::make_unique<FakeConnection>();
        // The order gives the identity: system and user name are joined to Linux-joe. Level 3
        // matters as well, since a login at level 1 or 2 is answered without a check.
        for (const char* line : {"setProtocol 3", "system Linux 2.4", "user noID joe"})
            client->command(line);
        return client;
    }

    // A stand-in for the gate: `body` runs after the gate has stored its
    // arguments and its two input lines beside itself.
    std::string writeGate(const std::string& body) {
        const std::string path = dir / "gate";
        // Arguments and input are written to files before the body runs, so a test can look at
        // them however the body ends. The body can use $user and $password, as the shell has read
        // both by then.
        writeFile(path,
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" +
                      dir / "gate.args" + "'\n" +
                      "read user; read password\n"
                      "printf '%s\\n%s\\n' \"$user\" \"$password\" > '" +
                      dir / "gate.input" + "'\n" + body,
                  0755);
        return path;
    }

    // Declared first because accountsPath is built from it, and destroyed last, after all that
    // names files in it.
    testsupport::TempDir dir;
    std::string accountsPath = dir / "accounts";
    std::string annaForm;
    testsupport::ScopedConfig config;
};

// A refused login leaves the anonymous identity as it was. The command word may be in any case,
// and a missing or an extra word is an error before any password is compared. The traditional
// record is not opened by its salt alone.
TEST_F(Login, AgainstTheAccountsFile) {
    const struct {
        const char* line;
        const char* reply;
        const char* userId;  // afterwards
    } cases[] = {
        {"login anna s3cret-anna", "OK LOGIN completed", "anna"},
        {"LOGIN dave old-dave", "OK LOGIN completed", "dave"},  // a traditional record
        {"login anna s3cret-ann", "ERR Invalid password.", "Linux-joe"},
        {"login dave YQ", "ERR Invalid password.", "Linux-joe"},
        {"login carl s3cret-anna", "ERR Unknown user.", "Linux-joe"},
        {"login anna", "ERR error in command", "Linux-joe"},
        {"login anna s3cret-anna more", "ERR error in command", "Linux-joe"},
    };
    for (const auto& c : cases) {
        // A new connection for each case, so that the identity of one successful login cannot
        // carry over to the next.
        auto client = anonymousClient();
        EXPECT_EQ(client->command(c.line), Lines{c.reply}) << c.line;
        const Connection& server = *client->server;
        EXPECT_EQ(NameRules::shown(server.client.userId), c.userId) << c.line;
        EXPECT_EQ(server.loggedIn(), std::string(c.reply).rfind("OK", 0) == 0) << c.line;
    }
    auto client = anonymousClient();
    client->command("login anna s3cret-anna");
    // The session takes the stored form from the accounts record as it stands; it does not make a
    // new one.
    EXPECT_EQ(client->server->client.passwordHash, annaForm);
}

// The text in the accounts file must not work as the password, in either form. This would fail if
// the check compared the given word with the record directly instead of hashing it first.
TEST_F(Login, StoredFormIsNoPassword) {
    auto client = anonymousClient();
    EXPECT_EQ(client->command("login anna " + annaForm), Lines{"ERR Invalid password."});
    EXPECT_EQ(client->command("login dave " + legacyForm("old-dave")),
              Lines{"ERR Invalid password."});
}

TEST_F(Login, MissingAccountsFile) {
    // The file is looked up for each command, so removing it after the connection is made is
    // enough. Both replies name the path.
    unlink(accountsPath.c_str());
    auto client = anonymousClient();
    EXPECT_EQ(client->command("login anna s3cret-anna"),
              Lines{"ERR Cannot open " + accountsPath + "."});
    EXPECT_EQ(client->command("newAccount bob bob@example.org"),
              Lines{"ERR Cannot open " + accountsPath + "."});
    EXPECT_FALSE(client->server->loggedIn());

    // Before the daemon has built its accounts object.
    RuntimeObjects::clear();
    EXPECT_EQ(client->command("login anna s3cret-anna"), Lines{"ERR Internal error: no accounts"});
}

TEST_F(Login, OlderProtocolLevelsAreNotVerified) {
    // At levels 1 and 2 a login is answered with OK whatever the password is, but it has no
    // effect: the connection is not logged in and gets no identity. From level 3 on the password
    // decides. The number of words is checked at each of the three.
    for (int level : {1, 2, 3}) {
        FakeConnection client;
        client.command("setProtocol " + std::to_string(level));
        const Lines reply = client.command("login anna wrong");
        EXPECT_EQ(reply, Lines{level <= 2 ? "OK LOGIN completed" : "ERR Invalid password."})
            << level;
        EXPECT_FALSE(client.server->loggedIn()) << level;
        EXPECT_FALSE(client.server->client.userId.has_value()) << level;
        EXPECT_EQ(client.command("login anna"), Lines{"ERR error in command"}) << level;
    }
}

TEST_F(Login, ReplacesTheAnonymousIdentity) {
    auto client = anonymousClient();
    Connection& server = *client->server;
    ASSERT_EQ(*server.client.userId, "Linux-joe");
    client->command("login anna s3cret-anna");
    EXPECT_EQ(*server.client.userId, "anna");
    // After a login, the user command still updates the id and the user name, but the identity
    // stays the account's. Otherwise a client could log in as anna and then act as someone else.
    EXPECT_EQ(client->command("user 1234 bert"), Lines{"OK "});
    EXPECT_EQ(*server.client.userId, "anna");
    EXPECT_EQ(*server.client.id, "1234");
    EXPECT_EQ(*server.client.userName, "bert");
    EXPECT_EQ(*server.client.system, "Linux");
}

TEST_F(Login, ChangePassword) {
    auto client = anonymousClient();
    EXPECT_EQ(client->command("changePassword n3w-anna"), Lines{"ERR Not logged in."});
    client->command("login anna s3cret-anna");
    EXPECT_EQ(client->command("changePassword"), Lines{"ERR error in command"});
    EXPECT_EQ(client->command("changePassword a b"), Lines{"ERR error in command"});
    EXPECT_EQ(client->command("changePassword n3w-anna"), Lines{"OK "});
    // The session keeps its login; the record has a fresh form and keeps the address.
    EXPECT_EQ(client->server->client.passwordHash, annaForm);
    // The old form must be gone from the file, not merely joined by a new record.
    const std::string file = readFile(accountsPath);
    EXPECT_EQ(file.find(annaForm), std::string::npos) << file;
    EXPECT_NE(file.find(":anna@example.org\n"), std::string::npos) << file;
    EXPECT_NE(file.find("dave:" + legacyForm("old-dave") + ":\n"), std::string::npos) << file;

    // Only a new login shows which password now counts, since the open session is not asked again.
    auto again = anonymousClient();
    EXPECT_EQ(again->command("login anna s3cret-anna"), Lines{"ERR Invalid password."});
    EXPECT_EQ(again->command("login anna n3w-anna"), Lines{"OK LOGIN completed"});
}

TEST_F(Login, ChangePasswordWithoutRecord) {
    // A login through PAM need not have a record in the accounts file.
    auto client = anonymousClient();
    // Identity and password form are set by hand, which makes the connection count as logged in.
    // Without them the reply would be "Not logged in." and the missing record would not be
    // reached.
    client->server->client.userId = "pamuser";
    client->server->client.passwordHash = "form";
    const std::string before = readFile(accountsPath);
    EXPECT_EQ(client->command("changePassword n3w"), Lines{"ERR Unknown user."});
    EXPECT_EQ(readFile(accountsPath), before);
}

TEST_F(Login, ClearPasswordsLeaveNoTrace) {
    // Level 9 records the detailed lines as well, so the search below covers more than the usual
    // log.
    LogCapture log(9);
    auto client = anonymousClient();
    // The line buffer is looked at after each command, because the next line would overwrite it
    // and hide what was left. The refused login at the end shows that a wrong password is wiped
    // too; it may be a slip of the right one.
    client->command("login anna s3cret-anna");
    EXPECT_EQ(std::string(client->server->lineBuffer).find("s3cret"), std::string::npos);
    client->command("changePassword n3w-anna");
    EXPECT_EQ(std::string(client->server->lineBuffer).find("n3w"), std::string::npos);
    client->command("login anna wrong-anna");
    EXPECT_EQ(std::string(client->server->lineBuffer).find("wrong"), std::string::npos);

    const std::string text = log.text();
    EXPECT_NE(text.find(" L2 login anna xxxx\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L2 changePassword xxxx\n"), std::string::npos) << text;
    for (const std::string& secret :
         {std::string("s3cret"), std::string("n3w-anna"), std::string("wrong-anna"), annaForm})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
}

TEST_F(Login, NewAccountRefusals) {
    // Names and addresses are checked before anything is written or mailed.
    const std::string before = readFile(accountsPath);
    auto client = anonymousClient();
    client->command("setProtocol 4");
    {
        // The setting lasts only for this block. If it stayed on, the cases below would all get
        // this reply and their own checks would not be reached.
        ScopedItem managed("managedAccounts", Boolean(true));
        EXPECT_EQ(client->command("newAccount bob bob@example.org"),
                  Lines{"ERR Ask the admin for an account!"});
    }
    // %0A is a line feed in percent form, which in a name would split the record. An address that
    // starts with a dash could be read by the mail program as an option.
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"newAccount bob", "ERR error in command"},
        {"newAccount bob bob@example.org x", "ERR error in command"},
        {"newAccount a%0Ab bob@example.org", "ERR invalid user name"},
        {"newAccount bob -oQ/tmp@example.org", "ERR invalid eMail address"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client->command(c.line), Lines{c.reply}) << c.line;
    EXPECT_EQ(readFile(accountsPath), before);
}

TEST(MailAddress, OnlyPlainAddressesReachTheMailProgram) {
    const struct {
        const char* address;
        bool accepted;
    } cases[] = {
        {"anna@example.org", true},
        {"a.b+tag_1=x%y-z@mail-1.example.org", true},
        {"-f@example.org", false},           // an option
        {"+folder@example.org", false},      // a mail folder
        {"a@b,-oQ/tmp@example.org", false},  // a second recipient
        {"a b@example.org", false},
        {"/tmp/file@example.org", false},
        {"|cmd@example.org", false},
        {"a\"b@example.org", false},
        {"a\n@example.org", false},
        {"anna", false},
        {"@example.org", false},
        {"anna@", false},
        {"anna@-x.org", false},
        {"a@b@example.org", false},
    };
    // checkMailAddress reports a bad address by throwing; thrownMessage returns "<no exception>"
    // when nothing is thrown, so one comparison covers both outcomes.
    for (const auto& c : cases) {
        const std::string message =
            testsupport::thrownMessage([&] { NameRules::checkMailAddress(c.address); });
        EXPECT_EQ(message, c.accepted ? "<no exception>" : "invalid eMail address") << c.address;
    }
}

// With 26 to the power of 8, about 209 billion, possible words, two equal ones among 20 would come
// up by chance about once in a billion runs. A repeat therefore points to a generator that starts
// over.
TEST(NewPassword, EightRandomCapitalLetters) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string password = NameRules::randomPassword();
        EXPECT_TRUE(std::regex_match(password, std::regex("[A-Z]{8}"))) << password;
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 20u);
}

// ---- PAM through a stand-in gate.

class PamLogin : public Login {
protected:
    void SetUp() override {
        Login::SetUp();
        // A gate that ends before it reads must not end the test program.
        savedPipe = signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        signal(SIGPIPE, savedPipe);
        // SilentGateTimesOut shortens the unit for the whole program, so it is put back here even
        // if that test fails.
        LineReader::setTimeoutUnit(std::chrono::seconds(1));
        Login::TearDown();
    }
    // These settings act on the configuration held by the base class, which is constructed before
    // them and destroyed after them. The gate path needs the base's temporary directory in the
    // same way.
    ScopedItem pam{"PAM", Boolean(true)};
    ScopedItem gate{"rootGatePath", String((dir / "gate").c_str())};
    sighandler_t savedPipe = SIG_DFL;
};

// Two things must both hold: a line of output that contains "authenticated", and an exit status of
// 0. Other lines around it do no harm, but the line followed by status 6 or by death from a signal
// is refused, and so is a gate that cannot be started.
TEST_F(PamLogin, GateDecides) {
    const struct {
        const char* what;
        std::string body;  // empty: no gate program
        const char* reply;
    } cases[] = {
        {"accepted", "echo 'DvlrootGate: authenticated'\n", "OK LOGIN completed"},
        {"accepted after other lines", "echo one; echo two\necho authenticated; echo three\n",
         "OK LOGIN completed"},
        {"no success line", "echo 'DvlrootGate: PAM check failed'\n",
         "ERR Could not authenticate with PAM"},
        {"success line, failure status", "echo authenticated; exit 6\n",
         "ERR Could not authenticate with PAM"},
        {"killed", "echo authenticated; kill -9 $$\n", "ERR Could not authenticate with PAM"},
        {"no gate", "", "ERR Could not authenticate with PAM"},
    };
    for (const auto& c : cases) {
        // The program of the case before is removed, or the "no gate" case would run it.
        unlink((dir / "gate").c_str());
        if (!c.body.empty())
            writeGate(c.body);
        auto client = anonymousClient();
        EXPECT_EQ(client->command("login carl pam-pass"), Lines{c.reply}) << c.what;
        const Connection& server = *client->server;
        const bool accepted = std::string(c.reply).rfind("OK", 0) == 0;
        EXPECT_EQ(NameRules::shown(server.client.userId), accepted ? "carl" : "Linux-joe")
            << c.what;
        EXPECT_EQ(server.loggedIn(), accepted) << c.what;
        if (accepted) {
            // The session holds a fresh stored form of the password.
            EXPECT_TRUE(
                Accounts::matchesStoredForm("pam-pass", server.client.passwordHash->c_str()));
        }
        // Without a gate the two files would still be those of an earlier case, so they are left
        // out then. The name and password arrive on the gate's input and not among its arguments,
        // which other users could see in the process list.
        if (!c.body.empty()) {
            EXPECT_EQ(readFile(dir / "gate.args"), "-pam\n") << c.what;
            EXPECT_EQ(readFile(dir / "gate.input"), "carl\npam-pass\n") << c.what;
        }
    }
}

TEST_F(PamLogin, GateLinesAreLoggedWithoutThePassword) {
    LogCapture log(9);
    // The gate prints the password on purpose: its output is copied to the log at level 3, and the
    // password has to be replaced there too.
    writeGate("echo \"checking $user with $password\"\necho 'DvlrootGate: authenticated'\n");
    auto client = anonymousClient();
    EXPECT_EQ(client->command("login carl pam-pass"), Lines{"OK LOGIN completed"});
    const std::string text = log.text();
    EXPECT_NE(text.find(" L3 checking carl with xxxx\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L3 DvlrootGate: authenticated\n"), std::string::npos) << text;
    EXPECT_NE(text.find("<carl>"), std::string::npos) << text;
    EXPECT_EQ(text.find("pam-pass"), std::string::npos) << text;
}

TEST_F(PamLogin, SilentGateTimesOut) {
    // Thirty silent "seconds" of 5 ms each; the gate is killed and reaped.
    LineReader::setTimeoutUnit(std::chrono::milliseconds(5));
    // The first line shows that output alone does not end the wait. With exec the sleep is the
    // gate process itself, so killing it leaves no child behind. 30 times 5 ms is 150 ms, far
    // below the 5 s allowed and the 20 s of the sleep.
    writeGate("echo started\nexec sleep 20\n");
    auto client = anonymousClient();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->command("login carl pam-pass"), Lines{"ERR timeout"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(client->server->loggedIn());
}

// The gate reads the name and password as two lines. A line feed inside the name would shift them:
// "carl", "root", "pam-pass" would be taken as user carl with password root.
TEST_F(PamLogin, LineBreakInAWordNeverReachesTheGate) {
    writeGate("echo authenticated\n");
    auto client = anonymousClient();
    client->command("setProtocol 4");
    for (const char* line : {"login carl%0Aroot pam-pass", "login carl pam%0Apass"}) {
        EXPECT_EQ(client->command(line), Lines{"ERR Could not authenticate with PAM"}) << line;
        // The script writes gate.args before anything else, so its absence proves that the gate
        // was not started. It would have accepted the login, so the refusal comes from the check
        // before it.
        EXPECT_FALSE(testsupport::fileExists(dir / "gate.args")) << line;
    }
}

}  // namespace
