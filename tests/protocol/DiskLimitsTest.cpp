// What a client may leave on disk besides its sessions: project files are
// bounded per file, per user and in number; unknown command lines are saved
// up to a number per connection and kept up to a number in all, the oldest
// removed first.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "foundation/String.h"
#include "protocol/ConnectionLimits.h"

using namespace protocoltest;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

class DiskLimits : public ::testing::Test {
protected:
    DiskLimits() {
        config->item(config->itemIndex("projectsDir")).activeValue = String(dir / "projects");
        config->item(config->itemIndex("logDir")).activeValue = String(dir / "log");
        mkdir((dir / "projects").c_str(), 0700);
        mkdir((dir / "log").c_str(), 0700);
    }
    ~DiskLimits() override { ConnectionLimits::setDiskLimits(ConnectionLimits::DiskLimits()); }

    // The saved-line files in logDir/lineStr, sorted.
    std::vector<std::string> savedLines() const {
        std::vector<std::string> names;
        if (DIR* handle = opendir((dir / "log/lineStr").c_str())) {
            while (dirent* entry = readdir(handle))
                if (entry->d_name[0] != '.')
                    names.emplace_back(entry->d_name);
            closedir(handle);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::TempDir dir;
    testsupport::ScopedConfig config;
};

TEST_F(DiskLimits, ProjectFilesAreBoundedPerFilePerUserAndInNumber) {
    ConnectionLimits::DiskLimits limits;
    limits.projectFileBytes = 20;
    limits.userProjectBytes = 50;
    limits.projectsPerUser = 3;
    ConnectionLimits::setDiskLimits(limits);
    FakeConnection c;
    c.server->client.userId = "ann";
    c.server->client.passwordHash = "stored";

    const struct {
        const char* line;
        const char* reply;
    } steps[] = {
        {"saveProject a", "OK "},
        {"add 1234567", "OK "},                   // 12 bytes with its line end
        {"add 12345678", "ERR project too big"},  // 25 would exceed 20
        {"add x", "OK "},                         // 18
        {"saveProject b", "OK "},                 // the others hold 18
        {"add 1234567", "OK "},                   // 30 in all
        {"add 123", "OK "},                       // this file 20, 38 in all
        {"add", "ERR project too big"},           // the file's limit
        {"saveProject c", "OK "},                 // the others hold 38
        {"add 1234567", "OK "},                   // 50 in all
        {"add", "ERR project too big"},           // the user's limit
        {"saveProject d", "ERR too many projects"},
        {"saveProject a", "OK "},   // an existing one may be written again
        {"type 123456789", "OK "},  // a's 18 bytes no longer count: 47 in all
    };
    for (const auto& step : steps)
        EXPECT_EQ(c.command(step.line), std::vector<std::string>{step.reply}) << step.line;
    EXPECT_EQ(c.command("noop"), std::vector<std::string>{"OK "});
    EXPECT_EQ(readFile(dir / "projects/ann/a"), "type 123456789\n");
    EXPECT_EQ(readFile(dir / "projects/ann/b"), "add 1234567\nadd 123\n");
    EXPECT_EQ(readFile(dir / "projects/ann/c"), "add 1234567\n");
    EXPECT_FALSE(fileExists(dir / "projects/ann/d"));
}

TEST_F(DiskLimits, UnknownLinesAreSavedUpToAPerConnectionNumber) {
    ConnectionLimits::DiskLimits limits;
    limits.savedLinesPerConnection = 2;
    ConnectionLimits::setDiskLimits(limits);
    FakeConnection first, second;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(first.command("frob" + std::to_string(i)),
                  std::vector<std::string>{"ERR unknown command"});
    EXPECT_EQ(savedLines().size(), 2u);
    // Another connection has its own count.
    EXPECT_EQ(second.command("zap"), std::vector<std::string>{"ERR unknown command"});
    EXPECT_EQ(savedLines().size(), 3u);
}

TEST_F(DiskLimits, SavedLinesGiveWayOldestFirst) {
    // Lines of an earlier run, older than anything saved now, and a file
    // that is no saved line.
    const std::string lineStr = dir / "log/lineStr";
    mkdir(lineStr.c_str(), 0700);
    const time_t now = time(nullptr);
    const struct {
        const char* name;
        time_t age;
    } earlier[] = {{"pid0001.001", 100}, {"pid0001.000", 200}};
    for (const auto& file : earlier) {
        writeFile(lineStr + "/" + file.name, std::string(1024, '\0'));
        timeval times[2] = {{now - file.age, 0}, {now - file.age, 0}};
        utimes((lineStr + "/" + file.name).c_str(), times);
    }
    writeFile(lineStr + "/notes", "kept");

    std::vector<std::string> saved;
    for (int i = 0; i < 3; ++i) {
        Connection::saveLineStr(dir / "log", ("line" + std::to_string(i)).c_str(), 3);
        const std::vector<std::string> now = savedLines();
        ASSERT_EQ(now.size(), 4u) << i;  // three lines and the notes
        for (const std::string& name : now)
            if (name != "notes" && name.rfind("pid0001.", 0) != 0 &&
                std::find(saved.begin(), saved.end(), name) == saved.end())
                saved.push_back(name);
    }
    ASSERT_EQ(saved.size(), 3u);
    std::vector<std::string> expected = saved;
    expected.push_back("notes");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(savedLines(), expected);
    EXPECT_EQ(readFile(lineStr + "/" + saved[2]).substr(0, 6), std::string("line2\0", 6));
}

}  // namespace
