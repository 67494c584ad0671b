/*
 * Exercises the accounts file, whose records are lines of name, stored password form and e-mail
 * address parted by colons. Each test writes a file into its own temporary directory, runs
 * Accounts operations on it, and then compares the raw bytes of the file or reads records back
 * through lookup. Failures are checked by exact message text through thrownMessage. The last two
 * tests run adds and rewrites from several threads, first on one Accounts object and then on two
 * that share the file.
 */
#include <crypt.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/Accounts.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::thrownMessage;
using testsupport::writeFile;

namespace {

// The text expected from thrownMessage when the call throws nothing, so success and failure
// compare alike.
constexpr const char* kNoException = "<no exception>";

class AccountsTest : public testing::Test {
protected:
    // The order of these members matters: path is built from dir and accounts from path, and
    // destruction runs the other way round.
    TempDir dir;
    std::string path = dir / "accounts";
    Accounts accounts{path};

    // Stored form and e-mail address of `id`, both empty when unknown.
    std::pair<std::string, std::string> lookup(const char* id, int size = 1024) {
        // Both buffers start zero-filled, so one that is left untouched reads as an empty string.
        std::vector<char> form(static_cast<size_t>(size)), email(static_cast<size_t>(size));
        // getByID runs with the mutex held by its caller. The mutex is not recursive, so lookup
        // must not be called by a thread that already holds it.
        std::lock_guard<std::mutex> guard(accounts.getMutex());
        accounts.getByID(id, form.data(), email.data(), size);
        return {form.data(), email.data()};
    }

    // Names starting with a dot are left out, which also drops the entries "." and "..".
    std::vector<std::string> directoryEntries() {
        std::vector<std::string> names;
        DIR* d = opendir(dir.path().c_str());
        while (dirent* entry = readdir(d))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        closedir(d);
        return names;
    }
};

// The traditional record form: crypt with salt "YQ", salt characters dropped.
std::string legacyForm(const char* clear) {
    // crypt_r needs its work area zeroed before first use.
    struct crypt_data data {};
    // Traditional crypt gives 13 characters, the two of the salt first, so 11 remain.
    return std::string(crypt_r(clear, "YQ", &data) + 2);
}

}  // namespace

TEST_F(AccountsTest, AddsAccountOnceAndFindsIt) {
    writeFile(path, "");
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("anna", "FORM", "anna@example.org"); }),
              kNoException);
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("anna", "OTHER", ""); }),
              "ID already in use.");
    // The refused second add has left the first record's form and address as they were.
    EXPECT_EQ(readFile(path), "anna:FORM:anna@example.org\n");
    EXPECT_EQ(lookup("anna"), std::make_pair(std::string("FORM"), std::string("anna@example.org")));
    // "ann" is only a prefix of "anna"; names must match whole.
    EXPECT_EQ(lookup("ann"), std::make_pair(std::string(), std::string()));
}

TEST_F(AccountsTest, AppendAfterLastLineWithoutLineFeedKeepsBothRecords) {
    // Without a line feed put in first, the append would give "old:F1:new:F2:", a single record.
    writeFile(path, "old:F1:");
    accounts.addAccount("new", "F2", "");
    EXPECT_EQ(readFile(path), "old:F1:\nnew:F2:\n");
    EXPECT_EQ(lookup("old").first, "F1");
    EXPECT_EQ(lookup("new").first, "F2");
}

TEST_F(AccountsTest, SanitizedFieldsCannotSplitRecords) {
    // Each colon or line feed becomes one underscore, so "a\nb:c" gives "a_b_c" and the length
    // stays the same.
    const std::pair<const char*, const char*> cases[] = {
        {"a:b", "a_b"}, {"::", "__"}, {"a\nb:c", "a_b_c"}, {"", ""}, {"plain", "plain"}};
    for (const auto& [given, sanitized] : cases)
        EXPECT_EQ(Accounts::sanitizeField(given), sanitized) << given;

    writeFile(path, "");
    const std::string form = Accounts::storedForm("pw");
    accounts.addAccount("a:b", form.c_str(), "x:y");
    EXPECT_EQ(readFile(path), "a_b:" + form + ":x_y\n");
    // The name is sanitized for checking as well as for adding, so "a:b" and "a_b" mean the same
    // account and the add below is refused.
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("a:b", "pw"); }), kNoException);
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("a_b", "F", ""); }), "ID already in use.");
}

TEST_F(AccountsTest, MissingFileIsReportedByEveryOperation) {
    const std::string open = "Cannot open " + path;
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("bob", "pw"); }), open + ".");
    EXPECT_EQ(thrownMessage([&] { accounts.addAccount("bob", "F", ""); }), open + ".");
    EXPECT_EQ(thrownMessage([&] { accounts.setPassword("bob", "F"); }), open + ".");
    // The message of removeAccount has no full stop at its end, unlike the others.
    EXPECT_EQ(thrownMessage([&] { accounts.removeAccount("bob"); }), open);
    EXPECT_EQ(thrownMessage([&] { lookup("bob"); }), open + ".");
    // None of the operations may create the file, not even addAccount.
    EXPECT_FALSE(testsupport::fileExists(path));
}

TEST_F(AccountsTest, GetByIDRefusesSmallBuffersAndCutsFields) {
    writeFile(path, "carl:" + std::string(30, 'f') + ":" + std::string(30, 'e') + "\n");
    // 20 is the smallest size accepted. With it, a field of 30 characters is cut to 19, which
    // leaves one byte for the terminating null.
    EXPECT_EQ(thrownMessage([&] { lookup("carl", 19); }), "Accounts::getByID: size = 19.");
    const auto [form, email] = lookup("carl", 20);
    EXPECT_EQ(form, std::string(19, 'f'));
    EXPECT_EQ(email, std::string(19, 'e'));
}

TEST_F(AccountsTest, OnlyLinesWithNameAndFormAreRecords) {
    writeFile(path,
              "\n"
              "no colons here\n"
              ":EMPTYNAME:x\n"
              "noform::x\n"
              "twofields:F2\n"
              "Case:F3:\n"
              "extra:F4:mail:more\n");
    // A record needs a form but no second colon: "twofields:F2" is found with an empty address.
    // Names are case-sensitive, and text after a third colon is not part of the address.
    const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
        {"no colons here", {"", ""}}, {"noform", {"", ""}}, {"twofields", {"F2", ""}},
        {"case", {"", ""}},           {"Case", {"F3", ""}}, {"extra", {"F4", "mail"}},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(lookup(id), expected) << id;
}

TEST_F(AccountsTest, SetPasswordReplacesEveryRecordOfTheNameOnly) {
    writeFile(path,
              "bob:F1:one@example.org\n"
              "bobby:F2:two\n"
              "alice:F3:bob:\n"
              "bob:F4:four\n"
              "xbob:F5:");
    EXPECT_EQ(lookup("bob").first, "F1");
    accounts.setPassword("bob", "NEW");
    // Both "bob" records get the new form, and the second also takes the address of the first, so
    // "four" is gone. "bobby", "xbob" and the "bob" in alice's address field do not match, and the
    // unterminated last line gains no line feed.
    EXPECT_EQ(readFile(path),
              "bob:NEW:one@example.org\n"
              "bobby:F2:two\n"
              "alice:F3:bob:\n"
              "bob:NEW:one@example.org\n"
              "xbob:F5:");
    accounts.removeAccount("bob");
    EXPECT_EQ(readFile(path), "bobby:F2:two\nalice:F3:bob:\nxbob:F5:");
}

TEST_F(AccountsTest, ReplacesLastRecordWithoutLineFeed) {
    writeFile(path, "x:F:\nbob:OLD:mail");
    accounts.setPassword("bob", "NEW");
    // A replaced last record is written with a line feed, although the old one had none.
    EXPECT_EQ(readFile(path), "x:F:\nbob:NEW:mail\n");
}

TEST_F(AccountsTest, UnknownUserLeavesFileByteForByte) {
    const std::string content = "bobby:F2:two\n\nodd line\nalice:F3:";
    writeFile(path, content);
    EXPECT_EQ(thrownMessage([&] { accounts.setPassword("bob", "NEW"); }), "Unknown user.");
    EXPECT_EQ(readFile(path), content);
    // Removing an unknown name is no error, unlike setting its password.
    accounts.removeAccount("bob");
    EXPECT_EQ(readFile(path), content);
}

TEST_F(AccountsTest, ChecksNewAndTraditionalStoredForms) {
    writeFile(path, "dave:" + legacyForm("secret") + ":\n");
    EXPECT_EQ(lookup("dave").first.size(), 11u);
    accounts.addAccount("erin", Accounts::storedForm("letmein").c_str(), "");

    struct Case {
        const char* id;
        const char* password;
        const char* result;
    };
    const Case cases[] = {
        {"dave", "secret", kNoException},          {"dave", "Secret", "Invalid password."},
        {"dave", "", "Invalid password."},         {"erin", "letmein", kNoException},
        {"erin", "letmein!", "Invalid password."}, {"erin", "", "Invalid password."},
        {"frank", "secret", "Unknown user."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(thrownMessage([&] { accounts.checkPassword(c.id, c.password); }), c.result)
            << c.id << " / " << c.password;

    // A changed password replaces the traditional form by a salted one.
    accounts.setPassword("dave", Accounts::storedForm("better").c_str());
    // The traditional form uses only letters, digits, "." and "/", so a leading "$" shows that the
    // form has changed kind.
    EXPECT_EQ(lookup("dave").first.rfind("$", 0), 0u);
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("dave", "better"); }), kNoException);
    EXPECT_EQ(thrownMessage([&] { accounts.checkPassword("dave", "secret"); }),
              "Invalid password.");
}

TEST_F(AccountsTest, NewStoredFormsAreSaltedAndStrong) {
    const std::string first = Accounts::storedForm("same password");
    const std::string second = Accounts::storedForm("same password");
    // The salt differs from call to call, so equal passwords cannot be recognised by equal forms.
    EXPECT_NE(first, second);
    for (const std::string& form : {first, second}) {
        // "$y$" marks yescrypt and "$6$" SHA-512 crypt; either is accepted.
        EXPECT_TRUE(form.rfind("$y$", 0) == 0 || form.rfind("$6$", 0) == 0) << form;
        // A colon or line feed in the form would break the record apart.
        EXPECT_EQ(form.find_first_of(":\n"), std::string::npos) << form;
        EXPECT_TRUE(Accounts::matchesStoredForm("same password", form.c_str()));
        EXPECT_FALSE(Accounts::matchesStoredForm("same passwore", form.c_str()));
    }
    // No truncation at 8 characters as with the traditional form.
    const std::string long1 = Accounts::storedForm("12345678-first");
    // Both passwords share their first 8 characters, so a form that truncated there would match.
    EXPECT_FALSE(Accounts::matchesStoredForm("12345678-other", long1.c_str()));
    EXPECT_FALSE(Accounts::matchesStoredForm("x", ""));
    EXPECT_FALSE(Accounts::matchesStoredForm("x", "*"));
    // An empty password is refused even against a form made from the empty password.
    EXPECT_FALSE(Accounts::matchesStoredForm("", Accounts::storedForm("").c_str()));
    EXPECT_FALSE(Accounts::matchesStoredForm("", legacyForm("").c_str()));
}

TEST_F(AccountsTest, RewriteKeepsModeAndLeavesNoTemporaryFile) {
    writeFile(path, "gina:OLD:\nhank:F:\n", 0640);
    accounts.setPassword("gina", "NEW");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving permissions and the set-ID and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(path), "gina:NEW:\nhank:F:\n");
    // The lock file may stay behind after a rewrite; a temporary file may not.
    for (const std::string& name : directoryEntries())
        EXPECT_TRUE(name == "accounts" || name == "accounts.lock") << name;
}

// A rewrite killed before its rename leaves its temporary file; the next
// rewrite removes it and nothing else.
TEST_F(AccountsTest, RewriteRemovesTemporaryFilesOfAKilledRewrite) {
    writeFile(path, "gina:OLD:\n");
    // A leftover is known by "accounts.tmp-" and six more characters; "short" has only five, so
    // that file is kept.
    writeFile(dir / "accounts.tmp-Ab3dE9", "gina:HALF");
    writeFile(dir / "accounts.backup", "kept\n");
    writeFile(dir / "accounts.tmp-short", "kept\n");
    accounts.setPassword("gina", "NEW");
    EXPECT_FALSE(testsupport::fileExists(dir / "accounts.tmp-Ab3dE9"));
    EXPECT_TRUE(testsupport::fileExists(dir / "accounts.backup"));
    EXPECT_TRUE(testsupport::fileExists(dir / "accounts.tmp-short"));
    EXPECT_EQ(readFile(path), "gina:NEW:\n");
}

TEST_F(AccountsTest, RewriteKeepsOwner) {
    writeFile(path, "ida:OLD:\n", 0600);
    // Giving a file to another owner needs privileges. The user and group numbers differ, so
    // mixing them up would show.
    if (chown(path.c_str(), 4321, 4322) != 0)
        GTEST_SKIP() << "changing owners needs root";
    accounts.setPassword("ida", "NEW");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(readFile(path), "ida:NEW:\n");
}

TEST_F(AccountsTest, ConcurrentAddsAreSerialised) {
    writeFile(path, "");
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string id = "user" + std::to_string(t) + "-" + std::to_string(i);
                accounts.addAccount(id.c_str(), "F", "");
                // A rewrite among the appends: if it worked from an older copy of the file,
                // records added meanwhile would be lost. It runs for i = 0, 5, 10, 15 and 20.
                if (i % 5 == 0)
                    accounts.setPassword(id.c_str(), "G");
            }
        });
    // All threads must have ended before the records are read back.
    for (auto& t : adders)
        t.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i) {
            const std::string id = "user" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(lookup(id.c_str()).first, i % 5 == 0 ? "G" : "F") << id;
        }
}

// Two Accounts objects on one file stand for two processes (the daemon and a
// password tool): only the lock on the file serialises them.
TEST_F(AccountsTest, EditsFromSeveralProcessesKeepEveryAccount) {
    writeFile(path, "base:F:\n");
    Accounts other(path);
    std::vector<std::thread> editors;
    std::atomic<int> inUse{0};
    for (int t = 0; t < 4; ++t)
        editors.emplace_back([&, t] {
            // Threads 0 and 2 share one object, 1 and 3 the other, so edits meet both within an
            // object and across the two.
            Accounts& mine = t % 2 == 0 ? accounts : other;
            for (int i = 0; i < 50; ++i) {
                const std::string id = "user" + std::to_string(t) + "-" + std::to_string(i);
                mine.addAccount(id.c_str(), "F", "");
                // Every pass rewrites the file through a record shared by all threads, while the
                // others append.
                mine.setPassword("base", i % 2 ? "G" : "H");
                // One name added from both sides at once: one record only.
                if (thrownMessage([&] { mine.addAccount("twin", "F", ""); }) ==
                    "ID already in use.")
                    ++inUse;
            }
        });
    for (auto& t : editors)
        t.join();
    const std::string file = readFile(path);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 50; ++i) {
            const std::string id = "user" + std::to_string(t) + "-" + std::to_string(i);
            // The leading line feed ties the match to the start of a line; it works for every
            // added name because "base" holds the first line.
            EXPECT_NE(file.find("\n" + id + ":F:\n"), std::string::npos) << id;
        }
    size_t first = file.find("\ntwin:");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(file.find("\ntwin:", first + 1), std::string::npos);
    // Of 200 attempts to add "twin" exactly one succeeds, so 199 are refused.
    EXPECT_EQ(inUse.load(), 4 * 50 - 1);
}
