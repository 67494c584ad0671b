// The administrator password file, the generated first password, and the
// system user and group lookups.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "ConfigTesting.h"

using namespace configtest;

namespace {

// Exercises the password file in a temporary configuration directory, then the static account
// lookups, then the handing over of log files. The password tests put a file in place or remove
// it, act through a Config from fresh() or loaded(), and check the file on disk as well as
// returned values. The lookup tests read a small table of their own or the accounts of the running
// system. Two tests skip themselves where the host does not suit them.
class ConfigPassword : public ConfigTest {
protected:
    // The permission bits with setuid, setgid and sticky, without the file type. A failed stat
    // gives -1, which equals no real mode, so a missing file fails the comparison.
    int mode(const std::string& name) {
        struct stat status;
        if (stat(path(name).c_str(), &status) != 0)
            return -1;
        return static_cast<int>(status.st_mode & 07777);
    }
};

TEST_F(ConfigPassword, FirstLoadStoresEightRandomCapitals) {
    std::set<std::string> seen;
    for (int round = 0; round < 3; ++round) {
        // Makes every round a first load. A password left from the round before would be kept, and
        // the set would end with one entry.
        unlink(path("password").c_str());
        loaded();
        std::string password = read("password");
        ASSERT_EQ(password.size(), 8u) << password;
        for (char c : password)
            EXPECT_TRUE(c >= 'A' && c <= 'Z') << password;
        EXPECT_EQ(mode("password"), 0600);
        seen.insert(password);
    }
    // With 26^8, about 209 billion, possible passwords, a chance repeat in three rounds is
    // negligible, so a smaller set points to a constant or badly seeded generator.
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(ConfigPassword, StoredPasswordIsKept) {
    write("password", "secret", 0600);
    auto config = loaded();
    EXPECT_EQ(read("password"), "secret");
    EXPECT_EQ(config->readPassword(), "secret");
}

TEST_F(ConfigPassword, ReadPasswordTakesTheFirstLine) {
    // The value ends at the first newline, tab or carriage return, while blanks and UTF-8 bytes
    // stay: "a b\tc" gives "a b". An empty file gives an empty string, which differs from the
    // nullopt of a missing file.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"abc", "abc"},
        {"abc\nsecond line\n", "abc"},
        {"a b\tc", "a b"},
        {"with\rcr", "with"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"", ""},
        {"\n", ""},
    };
    // Not loaded(), which would generate a password. One object serves all cases, so
    // readPassword() has to go back to the file on each call.
    auto config = fresh();
    for (const auto& [content, expected] : cases) {
        write("password", content, 0600);
        EXPECT_EQ(config->readPassword(), expected) << content;
    }
    unlink(path("password").c_str());
    EXPECT_EQ(config->readPassword(), std::nullopt);
}

TEST_F(ConfigPassword, WritePasswordReplacesTheFileWithMode0600) {
    // Longer and with a wider mode than what follows: without truncation a tail of the old text
    // would remain, and a kept mode would show as 0644.
    write("password", "old password that is longer\n", 0644);
    auto config = fresh();
    config->writePassword(String("NEWPASS"));
    EXPECT_EQ(read("password"), "NEWPASS");
    EXPECT_EQ(mode("password"), 0600);
    config->writePassword(String(""));
    EXPECT_EQ(read("password"), "");
    EXPECT_EQ(config->readPassword(), "");
}

TEST_F(ConfigPassword, UnwritablePasswordFileIsReported) {
    // Set before the Config is built. The directory is never created, so opening a file in it
    // fails for root too, which withdrawn permissions would not achieve.
    ScopedEnvironment elsewhere({{"CONFIGDIR", dir / "missing"}});
    auto config = fresh();
    EXPECT_EQ(thrownMessage([&] { config->writePassword(String("X")); }),
              "Cannot write password to " + (dir / "missing/password"));
    EXPECT_EQ(thrownMessage([&] { config->createGreetingFile(); }),
              "Cannot create " + (dir / "missing/greeting"));
    EXPECT_EQ(thrownMessage([&] { config->createNoticeFile(); }),
              "Cannot create " + (dir / "missing/waitForCD"));
}

TEST(SystemAccounts, LookupFieldReadsColonSeparatedLines) {
    testsupport::TempDir dir;
    // "burner" occurs twice to show that the first match wins (1001, not 9999). "burner2" stops
    // after three fields and "short" has no colon at all.
    testsupport::writeFile(dir / "passwd",
                           "root:x:0:0:root:/root:/bin/bash\n"
                           "burner:x:1001:1001::/home/burner:/bin/sh\n"
                           "burner2:x:1002\n"
                           "short\n"
                           "burner:x:9999:9999::/:/bin/sh\n");
    const std::string file = dir / "passwd";
    // Key, field to search, field to return, expected text, with fields counted from 0. Keys match
    // whole fields, so "burn" does not find "burner", and field 4 of the short "burner2" line
    // comes back empty.
    const std::tuple<const char*, int, int, const char*> cases[] = {
        {"burner", 0, 2, "1001"},  {"root", 0, 6, "/bin/bash"}, {"1002", 2, 0, "burner2"},
        {"burner2", 0, 4, ""},     {"burn", 0, 2, ""},          {"short", 0, 0, "short"},
        {"nobody-here", 0, 2, ""},
    };
    for (const auto& [key, keyField, valueField, expected] : cases)
        EXPECT_EQ(Config::lookupField(file.c_str(), key, keyField, valueField), expected) << key;
    EXPECT_EQ(Config::lookupField((dir / "missing").c_str(), "root", 0, 2), "");
}

TEST(SystemAccounts, NamesAndIdsOfTheSystem) {
    EXPECT_EQ(Config::lookupUserId("root"), 0);
    EXPECT_EQ(Config::lookupGroupId("root"), 0);
    EXPECT_EQ(Config::userNameOf(0).str(), "root");
    EXPECT_EQ(Config::groupNameOf(0).str(), "root");
    // An id without an account gives an empty name, while an unknown name in the other direction
    // throws.
    EXPECT_EQ(Config::userNameOf(987654).str(), "");
    EXPECT_EQ(thrownMessage([] { Config::lookupUserId("no-such-user-here"); }),
              "Unknown user: no-such-user-here");
    EXPECT_EQ(thrownMessage([] { Config::lookupGroupId("no-such-group-here"); }),
              "Unknown group: no-such-group-here");
}

TEST(SystemAccounts, MissingDefaultAccountFallsBackToIdZero) {
    // The fallback shows only where the account is absent.
    if (!Config::lookupField("/etc/passwd", "dravnel", 0, 2).empty())
        GTEST_SKIP() << "this system has a dravnel account";
    Config config;
    EXPECT_EQ(config.userId, 0);
    EXPECT_EQ(config.userName.str(), "root");
}

}  // namespace

namespace {

class ConfigLogFiles : public ConfigTest {};

TEST_F(ConfigLogFiles, LogFilesGoToTheConfiguredAccount) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root gives files away";
    mkdir(path("log").c_str(), 0755);
    write("log/log", "x");
    auto config = fresh();
    // Bare numbers suffice, as chown needs no accounts behind the ids.
    config->userId = 4321;
    config->groupId = 4322;
    config->giveLogFiles();  // "connects" does not exist: no complaint
    struct stat status;
    ASSERT_EQ(stat(path("log/log").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
}

}  // namespace
