// Whether a reading got as far as the root file, and why not: start-up names
// that when the user or group it should name is unknown.
#include "ConfigTesting.h"

using namespace configtest;

namespace {

class RootFileReading : public ConfigTest {};

TEST_F(RootFileReading, TellsWhetherTheRootFileWasReadAndWhyNot) {
    struct Case {
        const char* name;
        bool rootFile;          // a root file beside the main file
        bool configDirMissing;  // CONFIGDIR names a directory that does not exist
        std::string unread;     // expected rootFileUnread
    };
    const Case cases[] = {
        {"read", true, false, ""},
        {"absent", false, false, "it cannot be opened: No such file or directory"},
        {"stopped", true, true,
         "the reading stopped before it: Cannot create " + (dir / "missing/greeting")},
    };
    write("main.conf", "verify=3\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootFile)
            write("main.conf-root", "maxCopies=4\n");
        else
            std::remove(path("main.conf-root").c_str());
        ScopedEnvironment environment(
            {{"CONFIGDIR", c.configDirMissing ? dir / "missing" : dir.path()}});
        testing::internal::CaptureStdout();
        auto config = loaded(path("main.conf"));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(config->rootFileUnread, c.unread);
        EXPECT_EQ(config->maxCopies, c.unread.empty() ? 4 : 10);
    }
}

TEST_F(RootFileReading, ALaterReadingThatGetsThereClearsTheReason) {
    auto config = fresh();
    EXPECT_FALSE(config->rootFileUnread.empty());
    config->readConfigFiles();
    EXPECT_EQ(config->rootFileUnread, "it cannot be opened: No such file or directory");
    write("config-root", "maxCopies=4\n");
    config->readConfigFiles();
    EXPECT_EQ(config->rootFileUnread, "");
}

}  // namespace
