// Finding and reading the configuration files: locations, a new main file,
// the greeting and notice files, the main and root file together, and the
// errors a reading records.
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigTesting.h"
#include "foundation/Log.h"

using namespace configtest;

namespace {

// Drives Config against real files in the test's own directory. A test writes the files it needs
// and sets the environment, and loaded() then reads everything. The checks look at the item
// values, at the plain members copied from them, and at errorLevel and errorText, where a failed
// reading leaves its result. Some tests call readConfigFiles again on the same object to see what
// a second reading resets. The Log instance and the published Config are shared by the whole
// process, so the tests that change them through the Log setters or Config::load save the old
// state first and put it back at the end.
class ConfigFiles : public ConfigTest {
protected:
    // The lines of a text, without their newlines.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> result;
        size_t start = 0;
        // Stopping at the end of the text means a final newline adds no empty entry: "a\n\nb\n"
        // gives "a", "" and "b", and an empty text gives nothing. Empty lines inside the text are
        // kept, which the checks for blank lines around section titles depend on.
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without a newline runs to the end of the text. start then becomes size +
            // 1, which still ends the loop.
            if (end == std::string::npos)
                end = text.size();
            result.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
};

// The directory and the main file are chosen separately. DravnelConfig decides the directory if it
// is set, then CONFIGDIR, then the built-in /etc/Dravnel. An argument replaces the main file and
// leaves the directory alone, so "/tmp/other" is read while the password file stays in /opt/d.
TEST_F(ConfigFiles, LocationsComeFromTheEnvironmentAndTheArgument) {
    struct Case {
        std::optional<std::string> configDir;
        std::optional<std::string> dravnelConfig;
        const char* argument;
        const char* expectedDir;
        const char* expectedFile;
    };
    // The edge cases are in the middle rows: trailing slashes are dropped from DravnelConfig, and
    // a value with no directory part, "main.conf", gives "/" as the directory while the file name
    // stays relative.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "", "/etc/Dravnel", "/etc/Dravnel/config"},
        {"/srv/conf", std::nullopt, "", "/srv/conf", "/srv/conf/config"},
        {"/srv/conf", "/opt/d/main.conf", "", "/opt/d", "/opt/d/main.conf"},
        {std::nullopt, "/opt/d/main.conf//", "", "/opt/d", "/opt/d/main.conf"},
        {std::nullopt, "/main.conf", "", "/", "/main.conf"},
        {std::nullopt, "main.conf", "", "/", "main.conf"},
        {"/srv/conf", "/opt/d/main.conf", "/tmp/other", "/opt/d", "/tmp/other"},
        {"/srv/conf", std::nullopt, "/tmp/other", "/srv/conf", "/tmp/other"},
    };
    for (const Case& c : cases) {
        // The variables have to be in place before Config is constructed, because the locations
        // are checked right after the constructor with no reading in between. A nullopt stands for
        // a variable that is unset.
        ScopedEnvironment environment(
            {{"CONFIGDIR", c.configDir}, {"DravnelConfig", c.dravnelConfig}});
        Config config(c.argument);
        SCOPED_TRACE(c.expectedFile);
        EXPECT_EQ(config.configDir.str(), c.expectedDir);
        EXPECT_EQ(config.configFile.str(), c.expectedFile);
        // The root file is named after the main file, not after the directory: for "/tmp/other" it
        // is "/tmp/other-root", whereas the four files below stay in the configuration directory.
        EXPECT_EQ(config.rootFile(), std::string(c.expectedFile) + "-root");
        EXPECT_EQ(config.passwordFile.str(), Config::joinPath(c.expectedDir, "password"));
        EXPECT_EQ(config.greetingFile.str(), Config::joinPath(c.expectedDir, "greeting"));
        EXPECT_EQ(config.noticeFile.str(), Config::joinPath(c.expectedDir, "waitForCD"));
        EXPECT_EQ(config.accountsFile.str(), Config::joinPath(c.expectedDir, "accounts"));
    }
}

// Nothing is written beforehand, so loaded() finds no main file and has to create one. That must
// not count as an error.
TEST_F(ConfigFiles, MissingMainFileIsCreatedWithTheSevenSections) {
    auto config = loaded();
    EXPECT_EQ(config->errorLevel, 0) << config->errorText.str();
    std::vector<std::string> text = lines(read("config"));
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text[0], "# Configuration of Dravnel");
    EXPECT_EQ(text[1], "# See config.html for details");
    EXPECT_EQ(text[2], "");

    const char* titles[] = {"# 1. Features",
                            "# 2. Server",
                            "# 3. Directories",
                            "# 4. Cache",
                            "# 5. CD-ROM(s) and CD-writer(s)",
                            "# 6. Programs",
                            "# 7. Options"};
    std::vector<std::string> found;
    for (size_t i = 0; i < text.size(); ++i) {
        // rfind with position 0 is a test for a prefix. The blank after the hash tells a title
        // from a setting that is commented out, such as "#eMailOnError=root@localhost", and the
        // first two lines are the file's heading, not sections.
        if (text[i].rfind("# ", 0) != 0 || i < 2)
            continue;
        found.push_back(text[i]);
        // Each section stands between empty lines.
        EXPECT_EQ(text[i - 1], "") << text[i];
        // This has to stop the test, since the next check reads text[i + 1] and a title on the
        // last line would go past the end.
        ASSERT_LT(i + 1, text.size());
        EXPECT_EQ(text[i + 1], "") << text[i];
    }
    EXPECT_EQ(found, std::vector<std::string>(std::begin(titles), std::end(titles)));
    // Whatever is neither blank nor a title must be a setting, and settings that are commented out
    // contain '=' too.
    for (size_t i = 3; i < text.size(); ++i) {
        if (text[i].empty() || text[i].rfind("# ", 0) == 0)
            continue;
        EXPECT_NE(text[i].find('='), std::string::npos) << text[i];
    }
    std::string whole = read("config");
    EXPECT_NE(whole.find("\n#eMailOnError=root@localhost\n"), std::string::npos);
    EXPECT_NE(whole.find("\nportNo=12411\n"), std::string::npos);
    EXPECT_NE(whole.find("\nimageOnTheFly=on\n"), std::string::npos);
    EXPECT_NE(whole.find("\nlogDir=" + path("log") + "\n"), std::string::npos);

    struct stat status;
    ASSERT_EQ(stat(path("config").c_str(), &status), 0);
    // The mask removes the file type bits, leaving the permissions: writable by the owner,
    // readable by everyone.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    EXPECT_FALSE(testsupport::fileExists(config->rootFile()));
}

// Guards the round trip between writing and parsing: if the created file held a text that the
// parser reads differently, an item's file or active value would differ from its default.
TEST_F(ConfigFiles, CreatedFileReadsBackToTheDefaults) {
    auto config = loaded();
    ASSERT_TRUE(testsupport::fileExists(path("config")));
    ASSERT_EQ(config->errorLevel, 0) << config->errorText.str();
    for (int i = 0; i < config->itemCount(); ++i) {
        const ConfigItem& item = config->item(i);
        EXPECT_TRUE(ConfigItem::sameValue(item.fileValue, item.defaultValue)) << item.name.cstr();
        EXPECT_TRUE(ConfigItem::sameValue(item.activeValue, item.defaultValue)) << item.name.cstr();
    }
    // An item that no line has set has line number -1, so a positive one proves that portNo was
    // read from the file and did not just keep its default.
    EXPECT_GT(config->item(config->itemIndex("portNo")).lineNumber, 0);
    // The created file has this setting commented out, so the optional stays empty.
    EXPECT_FALSE(config->eMailOnError);
    EXPECT_EQ(config->organization.str(), "unknown");
    EXPECT_EQ(config->maxCopies, 10);
    EXPECT_EQ(config->waitForCD, 10);
}

// An empty file is treated like a missing one and filled with the default text, while a file with
// any content, here the greeting, is left as it is. waitForCD is not written at all and so shows
// the creation from nothing.
TEST_F(ConfigFiles, EmptyMainFileIsReplacedAndOthersAreKept) {
    write("config", "");
    write("greeting", "Hello.\n");
    auto config = loaded();
    EXPECT_EQ(lines(read("config")).at(0), "# Configuration of Dravnel");
    EXPECT_EQ(read("greeting"), "Hello.\n");
    EXPECT_EQ(read("waitForCD"),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
              "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
              "This is the contents of " +
                  path("waitForCD") + ".\n");

    // The same rule holds on a later reading by the same object: the greeting emptied here is
    // written afresh by readConfigFiles.
    write("greeting", "");
    config->readConfigFiles();
    EXPECT_EQ(read("greeting"),
              "Welcome to Dravnel.\n\nThis is the contents of " + path("greeting") + ".\n");
}

TEST_F(ConfigFiles, BadLinesAreRecordedOnceAndReadingGoesOn) {
    write("config",
          "# test\n\nportNo=2000\n\n#\n\n"
          "simulation=yes\n"
          "laser=maybe\n"
          "verify=3\n");
    auto config = loaded();
    EXPECT_EQ(config->errorLevel, 100);
    EXPECT_EQ(config->errorText.str(),
              "Error in " + path("config") + ": line 7: \"simulation=yes\": invalid boolean");
    EXPECT_EQ(activeText(*config, "simulation"), "off");
    EXPECT_EQ(activeText(*config, "portNo"), "2000");
    EXPECT_EQ(activeText(*config, "verify"), "3");
    EXPECT_TRUE(config->laser);
}

TEST_F(ConfigFiles, CommentsAndBlanksBeforeTheHash) {
    // A hash starts a comment in the first column alone. On the second line the blanks are skipped
    // and "#verify" becomes the name, which no item has. The third line is still read, with a
    // blank as its separator.
    write("config", "#verify=4\n  #verify=5\nverify 3\n");
    auto config = loaded();
    EXPECT_EQ(config->errorText.str(),
              "Error in " + path("config") + ": line 2: \"#verify=5\": unknown symbol");
    EXPECT_EQ(activeText(*config, "verify"), "3");
}

TEST_F(ConfigFiles, ASettingCannotBeRepeatedNorOverriddenByTheRootFile) {
    struct Case {
        const char* main;
        const char* root;
        std::string file;
        const char* expected;
    };
    const Case cases[] = {
        {"logLevel=2\nlogLevel=3\n", nullptr, "config",
         ": line 2: \"logLevel=3\": logLevel already set in line 1"},
        {"\nlogLevel=2\n", "LOGLEVEL=5\n", "config-root",
         ": line 1: \"LOGLEVEL=5\": LOGLEVEL already set in line 2"},
    };
    for (const Case& c : cases) {
        write("config", c.main);
        // The cases share one directory, so a case without a root file has to remove any that an
        // earlier case left. With none there, unlink merely fails.
        if (c.root)
            write("config-root", c.root);
        else
            unlink(path("config-root").c_str());
        auto config = loaded();
        EXPECT_EQ(config->errorText.str(), "Error in " + path(c.file) + c.expected);
        EXPECT_EQ(activeText(*config, "logLevel"), "2");
    }
}

TEST_F(ConfigFiles, OnlyTheRootFileNamesTheUser) {
    // These names do not exist, so any attempt to look them up would record an error. errorLevel 0
    // below shows that user and group lines in the main file are passed over without one.
    write("config", "user=no-such-user-here\ngroup=no-such-group-here\nverify=1\n");
    write("config-root", "user=root\ngroup=root\nsimulation=on\n");
    auto config = loaded();
    EXPECT_EQ(config->errorLevel, 0) << config->errorText.str();
    EXPECT_EQ(config->userName.str(), "root");
    EXPECT_EQ(config->userId, 0);
    EXPECT_EQ(config->groupName.str(), "root");
    EXPECT_EQ(config->groupId, 0);
    EXPECT_TRUE(config->getActiveBoolean("simulation"));
    // While this flag is set, user and group lines are ignored. It must be clear again after
    // loading, or later lines would be dropped too.
    EXPECT_FALSE(config->readingMainFile);
}

TEST_F(ConfigFiles, UserLineIsLogged) {
    Log& log = Log::instance();
    int oldLevel = log.getLogLevel();
    std::string oldDir = log.getLogDir();
    // The directory is set before open so that the log file appears in the test's own directory,
    // where read("log") finds it.
    log.setLogDir(dir.path());
    log.setLogLevel(2);
    log.open(false);
    auto config = fresh();
    config->setFromLine(1, "user", "root");
    log.close();
    log.setLogLevel(oldLevel);
    log.setLogDir(oldDir);
    EXPECT_NE(read("log").find("user = root, uid = 0"), std::string::npos) << read("log");
}

// An edited file applies as it stands: a line removed since the last reading
// gives its item (or older setting) the default again.
TEST_F(ConfigFiles, RemovedLinesGiveTheDefaultsBackAtTheNextReading) {
    write("config", "verify=0\nlogLevel=3\nmaxCopies=4\nwaitForCD=3\n");
    auto config = loaded();
    ASSERT_EQ(activeText(*config, "verify"), "0");
    ASSERT_EQ(config->maxCopies, 4);
    write("config", "logLevel=4\n");
    // The second reading goes through the same object. That logLevel=4 is accepted although
    // logLevel was set before shows that the recorded line numbers are cleared as well as the
    // values; otherwise it would be refused as already set.
    config->readConfigFiles();
    EXPECT_EQ(config->errorLevel, 0) << config->errorText.str();
    EXPECT_EQ(activeText(*config, "verify"), "2");
    EXPECT_EQ(activeText(*config, "logLevel"), "4");
    EXPECT_EQ(config->maxCopies, 10);
    EXPECT_EQ(config->waitForCD, 10);
}

TEST_F(ConfigFiles, MainFileReadingResetsTheEditorValues) {
    write("config", "ejectOnDone=off\n");
    auto config = loaded();
    // The reference is still used after the reading below, so that reading has to reset the items
    // in place and not rebuild the table.
    ConfigItem& eject = config->item(config->itemIndex("ejectOnDone"));
    eject.editorValue = Boolean(true);
    eject.editorMessage = "<b>note</b>";
    config->writers.count = 3;
    config->readConfigFiles();
    // The editor's value returns to what the file says, off, so a change that was not saved is
    // lost.
    EXPECT_FALSE(std::get<Boolean>(eject.editorValue).value);
    EXPECT_EQ(eject.editorMessage.str(), "");
    EXPECT_EQ(config->writers.count, 0);
}

// Loading copies the active values into plain members of Config and also passes the log settings
// on to Log. Both places are checked because code may read either.
TEST_F(ConfigFiles, CachedCopiesFollowTheActiveValues) {
    Log& log = Log::instance();
    int oldLevel = log.getLogLevel();
    bool oldSupport = log.getSupportForm();
    std::string oldTopics = log.getDebugTopics();
    std::string oldDir = log.getLogDir();

    write("config",
          "logLevel=4\nsupportForm=off\ndebug=Process POST\nmaxMBytesInSpoolDir=9000\n"
          "maxMBytesPerSession=700\nreservedMBytes=50\nlogDir=/var/tmp/dlog\n");
    auto config = loaded();
    EXPECT_EQ(config->logLevel, 4);
    EXPECT_FALSE(config->supportForm);
    EXPECT_EQ(config->debug.str(), "Process POST");
    EXPECT_EQ(config->maxMBytesInSpoolDir, 9000);
    EXPECT_EQ(config->maxMBytesPerSession, 700);
    EXPECT_EQ(config->reservedMBytes, 50);
    EXPECT_EQ(log.getLogLevel(), 4);
    EXPECT_FALSE(log.getSupportForm());
    EXPECT_EQ(log.getDebugTopics(), "Process POST");
    EXPECT_EQ(log.getLogDir(), "/var/tmp/dlog");

    // Loading has changed the shared Log, so its four settings are put back for the tests that
    // follow.
    log.setLogLevel(oldLevel);
    log.setSupportForm(oldSupport);
    log.setDebugTopics(oldTopics);
    log.setLogDir(oldDir);
}

TEST_F(ConfigFiles, UnreadableMainFileLeavesTheDefaults) {
    // Mode 0 takes away every read permission. Root can read such a file anyway, which is why the
    // loading below runs without privileges.
    write("config", "verify=3\n", 0);
    std::string seen = testsupport::runUnprivileged(
        [&] {
            auto config = loaded();
            return std::to_string(config->errorLevel) + "|" + config->errorText.str() + "|" +
                   activeText(*config, "verify");
        },
        {dir.path()});
    // verify is 2, the default, and not the 3 that stands in the file.
    EXPECT_EQ(seen, "100|Cannot open the config file " + path("config") + "|2");
}

TEST_F(ConfigFiles, MissingDirectoryIsReportedAndLoadingSurvives) {
    // The directory does not exist, so neither the main file nor the password file can be created.
    // The first failure goes into errorText and the second to standard output, which is why the
    // output is captured.
    ScopedEnvironment elsewhere({{"CONFIGDIR", dir / "missing"}});
    testing::internal::CaptureStdout();
    auto config = loaded();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(config->errorLevel, 100);
    EXPECT_EQ(config->errorText.str(), "Cannot create configFile " + (dir / "missing/config"));
    EXPECT_EQ(out, "Config::load(): Cannot write password to " + (dir / "missing/password") + "\n");
    EXPECT_EQ(config->getActiveInt("portNo"), 12411);
    // The log is still told where its files go.
    EXPECT_EQ(Log::instance().getLogDir(), path("log"));
}

TEST_F(ConfigFiles, LoadBuildsTheProcessWideObject) {
    write("config", "portNo=4000\n");
    // Config::load publishes what it builds, so the object in place before is kept here and
    // published again at the end.
    const std::shared_ptr<const Config> saved = Config::current();
    std::shared_ptr<const Config> config = Config::load("");
    EXPECT_EQ(Config::current(), config);
    EXPECT_EQ(Config::current()->getActiveInt("portNo"), 4000);
    write("other.conf", "portNo=5000\n");
    // The argument changes the main file alone; configDir still comes from the environment.
    std::shared_ptr<const Config> other = Config::load(path("other.conf"));
    EXPECT_EQ(Config::current(), other);
    EXPECT_EQ(Config::current()->getActiveInt("portNo"), 5000);
    EXPECT_EQ(other->configDir.str(), dir.path());
    // A reader keeps its snapshot whatever is published after it.
    EXPECT_EQ(config->getActiveInt("portNo"), 4000);
    Config::publish(saved);
}

}  // namespace
