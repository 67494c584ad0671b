// Command lines from the client: framing, the control-character rule, the
// anonymous-use gate, logging, and the commands that need no session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "protocol/NameRules.h"

using namespace protocoltest;
using Lines = std::vector<std::string>;

namespace {

// Each test drives one connection on the test's own thread. Text goes in through client,
// processCommand takes one command off it, and lines hands back the replies sent since the last
// call, so every check sees only its own command's output. The command helper does all three steps
// for a single line. Since processCommand is called directly, nothing but quitRequested shows that
// the connection would end; only the last test goes through run, which sends the greeting and
// loops.
class CommandLine : public ::testing::Test {
protected:
    FakeConnection client;
    // Bound to the object client owns, so client must stay declared before it.
    Connection& server = *client.server;
};

// The 2001 bytes up to the first line end give two replies, so the reader takes a long line in
// pieces and treats the rest as a command of its own. The third call shows that the next line is
// framed correctly again.
TEST_F(CommandLine, LongLineIsReadAsTwoCommands) {
    client.send(std::string(2000, 'x') + "\nnoop\n");
    for (int i = 0; i < 3; ++i)
        server.processCommand();
    EXPECT_EQ(client.lines(), (Lines{"ERR unknown command", "ERR unknown command", "OK "}));
    EXPECT_FALSE(server.quitRequested);
}

TEST_F(CommandLine, LineEndsAndHighBytes) {
    // A carriage return ends the text, so what follows it on the line is dropped. Bytes from 0x7F
    // up are no control characters here, command names ignore case, and a line of blanks counts as
    // empty.
    const struct {
        std::string sent;
        Lines replies;
    } cases[] = {
        {"noop\r\n", {"OK "}},
        {"noop\rtrailing text\n", {"OK "}},
        {"noop \xFF\xE9\x7F\n", {"OK "}},
        {"NoOp\n", {"OK "}},
        {"   \n", {"ERR empty command"}},
        {"\n", {"ERR empty command"}},
        {"frobnicate a b c d e f g h\n", {"ERR unknown command"}},
    };
    for (const auto& c : cases) {
        client.send(c.sent);
        server.processCommand();
        EXPECT_EQ(client.lines(), c.replies) << c.sent;
        EXPECT_FALSE(server.quitRequested) << c.sent;
        // The count of open commands must return to zero after refused lines too, not just after
        // successful ones.
        EXPECT_EQ(server.openCommands.load(), 0) << c.sent;
    }
}

TEST_F(CommandLine, ControlCharacterEndsTheConnection) {
    // Tab counts as a control character, and 0x1F is the last one before the space.
    for (const char* line : {"noop\tx", "a\x01", "\x1F"}) {
        // The refusal sets quitRequested, so every line needs a fresh connection.
        FakeConnection other;
        other.send(std::string(line) + "\n");
        other.server->processCommand();
        EXPECT_EQ(other.lines(), Lines{"ERR command contains control-characters"}) << line;
        EXPECT_TRUE(other.server->quitRequested) << line;
    }
}

TEST_F(CommandLine, EndOfInputEndsTheLoop) {
    LogCapture log(3);
    client.send("noop");  // the last line needs no line end
    client.hangUp();
    server.processCommand();
    EXPECT_EQ(client.lines(), Lines{"OK "});
    EXPECT_FALSE(server.quitRequested);
    // The unfinished last line was still answered by the first call. Only this second read finds
    // no input, and that is what requests the quit.
    server.processCommand();
    EXPECT_TRUE(server.quitRequested);
    EXPECT_EQ(client.lines(), Lines{});
    EXPECT_NE(log.text().find("fgets(..., inStream) == NULL"), std::string::npos);
}

TEST_F(CommandLine, AnonymousUseGate) {
    ScopedItem off("anonymousUse", Boolean(false));
    // The gate comes before the check for an empty line: blanks get the refusal, not "ERR empty
    // command". A refused quit does not end the connection either.
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"noop", "ERR Anonymous use is not permitted."},
        {"   ", "ERR Anonymous use is not permitted."},
        {"quit", "ERR Anonymous use is not permitted."},
        {"vm", "OK "},
        {"CLIENT x", "OK "},
        {"System Linux", "OK "},
        {"user noID joe", "OK "},
        {"setProtocol 4", "OK "},
        // Let through to the commands, which check their arguments.
        {"login anna", "ERR error in command"},
        {"NEWACCOUNT anna", "ERR error in command"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(client.command(c.line), Lines{c.reply}) << c.line;
    EXPECT_FALSE(server.quitRequested);

    // A stored password hash is enough to pass the gate, while the item is still off.
    server.client.passwordHash = "stored";
    EXPECT_EQ(client.command("noop"), Lines{"OK "});
}

// For login the account name stays readable and only the password is masked; changePassword has
// its sole argument masked. A bare LOGIN gets the mask as well, so the log doesn't tell that the
// password was missing.
TEST_F(CommandLine, PasswordsAreMaskedInTheLog) {
    LogCapture log(5);
    client.command("login anna s3cret");
    client.command("LOGIN");
    client.command("changePassword n3wpass");
    client.command("putFileStart a/b");
    client.command("noop %41");
    const std::string text = log.text();
    EXPECT_NE(text.find(" L2 login anna xxxx\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L2 LOGIN xxxx\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L2 changePassword xxxx\n"), std::string::npos) << text;
    // putFileStart is logged one level deeper than noop, and the arguments appear as sent, with
    // %41 not decoded.
    EXPECT_NE(text.find(" L4 command: <putFileStart a/b>\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L3 command: <noop %41>\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("n3wpass"), std::string::npos);
}

TEST_F(CommandLine, SetProtocol) {
    // The rows share one connection and build on each other: the three invalid lines must leave
    // the level at the 4 set by the first row.
    const struct {
        const char* line;
        const char* reply;
        int level;
    } cases[] = {
        {"setProtocol 4", "OK ", 4},         {"setProtocol", "ERR invalid", 4},
        {"setProtocol x", "ERR invalid", 4}, {"setProtocol 5 6", "ERR invalid", 4},
        {"SETPROTOCOL 1", "OK ", 1},         {"setProtocol 6", "OK ", 6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(client.command(c.line), Lines{c.reply}) << c.line;
        EXPECT_EQ(server.options.protocolLevel, c.level) << c.line;
    }
}

TEST_F(CommandLine, SetProtocolTwoShowsToolLines) {
    client.command("setProtocol 1");
    EXPECT_FALSE(server.showCdrecord);
    client.command("setProtocol 2");
    EXPECT_TRUE(server.showCdrecord);
    EXPECT_TRUE(server.showMkisofs);
}

// The line is split at blanks before the arguments are decoded, so an encoded blank keeps "Linux
// 2.4" in one argument. Level 4 reads %20 and %u00E9, the latter giving the single byte E9; level
// 3 reads a backslash with an underscore as a blank.
TEST_F(CommandLine, ArgumentsAreDecodedByLevel) {
    client.command("setProtocol 4");
    client.command("system Linux%202.4 my%u00E9");
    EXPECT_EQ(NameRules::shown(server.client.system), "Linux 2.4");
    EXPECT_EQ(NameRules::shown(server.client.systemDetail), "my\xE9");
    client.command("setProtocol 3");
    client.command("system Win\\_98");
    EXPECT_EQ(NameRules::shown(server.client.system), "Win 98");
}

TEST_F(CommandLine, AnonymousIdentity) {
    // The user id joins system, id and name with dashes: Linux, 1234 and joe give
    // "Linux-1234-joe". With noID, in either case, the middle part is left out, though the client
    // id then shows as "unknown". The second argument of system is not used in it.
    const struct {
        Lines commands;
        const char* userId;
        const char* clientId;
        const char* clientUserName;
    } cases[] = {
        {{"system Linux 2.4", "user noID joe"}, "Linux-joe", "unknown", "joe"},
        {{"system Linux", "user 1234 joe"}, "Linux-1234-joe", "1234", "joe"},
        {{"user NOID"}, "unknown-unknown", "unknown", "unknown"},
        {{"user 42"}, "unknown-42-unknown", "42", "unknown"},
        // Once made, the identity stays; the descriptions change.
        {{"user noID a", "system Mac", "user 7 b"}, "unknown-a", "7", "b"},
        // A client that sends the word unknown has given a value.
        {{"system unknown", "user unknown x"}, "unknown-unknown-x", "unknown", "x"},
    };
    for (const auto& c : cases) {
        // The identity is made once per connection, so each case starts a new one.
        FakeConnection other;
        for (const std::string& line : c.commands)
            EXPECT_EQ(other.command(line), Lines{"OK "}) << line;
        Connection& s = *other.server;
        EXPECT_EQ(NameRules::shown(s.client.userId), c.userId) << c.commands.back();
        EXPECT_EQ(NameRules::shown(s.client.id), c.clientId) << c.commands.back();
        EXPECT_EQ(NameRules::shown(s.client.userName), c.clientUserName) << c.commands.back();
        EXPECT_FALSE(s.loggedIn());
    }
}

// With a password hash set, the user command still updates the client id but must not replace the
// account name by a made-up identity.
TEST_F(CommandLine, UserAfterLoginKeepsTheAccountName) {
    server.client.userId = "anna";
    server.client.passwordHash = "stored";
    client.command("user 99 joe");
    EXPECT_EQ(*server.client.userId, "anna");
    EXPECT_EQ(*server.client.id, "99");
}

TEST_F(CommandLine, ResetOptionsKeepsTheProtocolLevel) {
    for (int level : {1, 4}) {
        // Set directly rather than by setProtocol, so that the reset alone decides the other
        // options.
        server.options.protocolLevel = level;
        server.options.copies = 5;
        server.options.medium = "DVD+RW";
        server.options.projectFrom = "me";
        EXPECT_EQ(client.command("resetOptions now"), Lines{"OK "});
        const Options& o = server.options;
        EXPECT_EQ(o.protocolLevel, level);
        EXPECT_EQ(o.copies, 1);
        EXPECT_EQ(o.medium, "");
        EXPECT_EQ(o.projectFrom, "-");
        // The defaults depend on the level that was kept: level 1 turns these three on, level 4
        // leaves them off.
        EXPECT_EQ(o.closeCD, level == 1 ? 1 : 0);
        EXPECT_EQ(o.joliet, level == 1 ? 1 : 0);
        EXPECT_EQ(o.rockRidge, level == 1 ? 1 : 0);
    }
}

// These commands answer a running job. Without one they get no reply at all, not even an error,
// and must not stay counted as open.
TEST_F(CommandLine, AcceptCommandsOutsideAJobSendNothing) {
    for (const char* line : {"cancel", "setAcceptEmptyCD", "SETACCEPTKEY2 k", "setAcceptMedium",
                             "setAcceptWithoutUserID"}) {
        EXPECT_EQ(client.command(line), Lines{}) << line;
        EXPECT_EQ(server.openCommands.load(), 0) << line;
    }
    // A reply held back by one of the lines above would show up here before the OK.
    EXPECT_EQ(client.command("noop"), Lines{"OK "});
}

TEST_F(CommandLine, QuitEndsTheLoop) {
    client.send("quit\nnoop\n");
    // Returns only because quit sets quitRequested.
    server.run();  // greeting, then commands until quit
    Lines lines = client.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INFO Dravnel Elite 2.6.92n");
    EXPECT_EQ(lines.back(), "OK ");
    EXPECT_TRUE(server.quitRequested);
}

}  // namespace
