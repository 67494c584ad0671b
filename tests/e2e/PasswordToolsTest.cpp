// The executable started under the names of the password tools.
#include <gtest/gtest.h>

#include "accounts/Accounts.h"
#include "support/TestSupport.h"

using namespace testsupport;

// Each step works on the accounts file the step before left behind: empty, then with anna, then
// with her new password, then empty again. The order of the calls therefore matters.
TEST(PasswordTools, AddThenChangeThroughTheLinks) {
    TempDir dir;
    writeFile(dir / "accounts", "");
    std::map<std::string, std::string> env = {{"CONFIGDIR", dir.path()}};

    RunResult add = runProgram({binPath("Dvluseradd"), "anna"}, "secret1\n", env);
    EXPECT_EQ(add.status, 0) << add.out;
    // Fed through a pipe: no prompt.
    EXPECT_EQ(add.out, "");
    Accounts accounts(dir / "accounts");
    // The stored record is checked by letting Accounts verify the password, so the test does not
    // depend on the form in which it is stored.
    EXPECT_NO_THROW(accounts.checkPassword("anna", "secret1"));
    std::string record = readFile(dir / "accounts");
    EXPECT_EQ(record.find("secret1"), std::string::npos) << "clear password stored";

    // The second password differs from the first, and the name alone makes the tool refuse with
    // status 1.
    RunResult again = runProgram({binPath("Dvluseradd"), "anna"}, "other\n", env);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.out.find("ID already in use."), std::string::npos) << again.out;

    RunResult change = runProgram({binPath("Dvlpasswd"), "anna"}, "secret2\n", env);
    EXPECT_EQ(change.status, 0) << change.out;
    EXPECT_EQ(change.out, "");
    // This is the object made before the change. It has to accept the new password, so it cannot
    // go on answering from what it read earlier.
    EXPECT_NO_THROW(accounts.checkPassword("anna", "secret2"));

    RunResult list = runProgram({binPath("Dvluseradd"), "--list"}, "", env);
    EXPECT_EQ(list.status, 0);
    // The list has one name per line and shows nothing else of the record.
    EXPECT_EQ(list.out, "anna\n");
    RunResult remove = runProgram({binPath("Dvluserdel"), "anna"}, "", env);
    EXPECT_EQ(remove.status, 0) << remove.out;
    EXPECT_EQ(readFile(dir / "accounts"), "");
}

TEST(PasswordTools, WithoutArgumentPrintUsageWithTheFullPath) {
    for (const char* tool : {"Dvlpasswd", "Dvluseradd", "Dvluserdel"}) {
        SCOPED_TRACE(tool);
        TempDir dir;
        // A full path under another directory: the mode comes from the name's end.
        RunResult r = runProgram({binPath(tool)}, "", {{"CONFIGDIR", dir.path()}},
                                 std::string("/usr/sbin/") + tool);
        // A missing name ends with status 1, while the same usage text asked for with --help ends
        // with 0 in the next test.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("Usage: /usr/sbin/") + tool + " <userid>\n");
    }
}

TEST(PasswordTools, HelpIsNoUserName) {
    // The names are turned into std::string so that the comparison with "Dvluseradd" below
    // compares text. With const char* it would compare addresses.
    for (const std::string tool : {"Dvlpasswd", "Dvluseradd", "Dvluserdel"}) {
        SCOPED_TRACE(tool);
        TempDir dir;
        writeFile(dir / "accounts", "");
        // A password waits on the input, so a tool that took --help for a name would have all it
        // needs to write a record, and the file check below would show it.
        RunResult r = runProgram({binPath(tool), "--help"}, "secret\n", {{"CONFIGDIR", dir.path()}},
                                 std::string("/usr/sbin/") + tool);
        EXPECT_EQ(r.status, 0);
        std::string usage = "Usage: /usr/sbin/" + tool + " <userid>\n";
        if (tool == "Dvluseradd")
            usage += "       /usr/sbin/Dvluseradd --list\n";
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(readFile(dir / "accounts"), "");
    }
}

// An empty password would let anyone in; an empty name makes a record that
// no login can use. Both tools refuse them and leave the file alone.
TEST(PasswordTools, EmptyNameOrPasswordIsRefused) {
    // An input that ends at once and an input with just a line end both count as an empty
    // password.
    const struct {
        const char* tool;
        const char* user;
        const char* input;
        const char* message;
    } cases[] = {
        {"Dvluseradd", "x", "", "Empty password.\n"},
        {"Dvluseradd", "x", "\n", "Empty password.\n"},
        {"Dvlpasswd", "anna", "", "Empty password.\n"},
        {"Dvluseradd", "", "secret\n", "Empty user name.\n"},
        {"Dvlpasswd", "", "secret\n", "Empty user name.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " '" + c.user + "'");
        TempDir dir;
        // The file already holds anna, so the Dvlpasswd case has a real record that a wrong change
        // would alter. The text is kept to compare the whole file afterwards.
        const std::string before = "anna:" + Accounts::storedForm("secret1") + ":\n";
        writeFile(dir / "accounts", before);
        RunResult r = runProgram({binPath(c.tool), c.user}, c.input, {{"CONFIGDIR", dir.path()}});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(readFile(dir / "accounts"), before);
    }
}
