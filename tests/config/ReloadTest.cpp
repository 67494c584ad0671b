// The reload against scripted tools: the order of the checks, the recorded
// error, the real tools of the build machine, and the runtime objects built
// after it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "DiscoveryTesting.h"
#include "accounts/Accounts.h"
#include "config/ProcessIdentity.h"
#include "protocol/RuntimeObjects.h"
#include "support/LogCapture.h"

namespace discoverytest {
namespace {

// Runs Config::reload() on a temporary tree of shell-script tools and checks the error, level,
// writers and versions it leaves. A test changes `items` or the tree, then calls asRoot() or
// asOrdinaryUser(), which choose the identity and write the configuration files, and then
// reload(), which loads a Config the first time and afterwards works on the same one. Changes to
// `items` made after the files are written have no effect until they are written again. Some tests
// also change process-wide state, the system MIME file and the published Config, and put it back
// themselves.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

class ReloadTest : public DiscoveryTest {
public:
    // Sets up a machine on which the reload succeeds, so that a test has to break just the one
    // thing it is about.
    ReloadTest()
        : mkisofs(path("tools/mkisofs")),
          growisofs(path("bin/growisofs")),
          dvdFormat(path("bin/dvd+rw-format")),
          mediaInfo(path("bin/dvd+rw-mediainfo")),
          setScheduler(path("bin/setScheduler")),
          verify(path("bin/Dvlverify")),
          sox(path("bin/sox")),
          simulatedCdrecord(path("bin/cdrecord-dummy")) {
        mkisofs.answer("-version", "mkisofs 2.01 (i686-pc-linux-gnu)\n");
        growisofs.answer("-version",
                         "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
                         "  front-ending to mkisofs: mkisofs 2.01 (i686-pc-linux-gnu)\n");
        sox.answer("-h", "sox: SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]...\n");
        // Both programs give the same answers, so results cannot tell the two modes apart; the
        // tests look at which script's call list has grown.
        for (FakeTool* tool : {&cdrecord, &simulatedCdrecord}) {
            tool->answer("-version",
                         "Cdrecord-Clone 2.01a38 (i686-pc-linux-gnu) Copyright (C) 1995-2004 "
                         "Joerg Schilling\n");
            tool->answer("-help", "\tgracetime=#\tset the grace time before writing to #.\n");
            // Two drives with the same vendor and model, so their keys need a number to differ:
            // device.PLEXTORPX-716A-1 and -2.
            tool->answer("-scanbus", "scsibus0:\n" + scanLine("0,0,0", 0, "PLEXTOR", "PX-716A") +
                                         scanLine("0,1,0", 1, "PLEXTOR", "PX-716A"));
            for (const char* dev : {"0,0,0", "0,1,0"}) {
                tool->answer(std::string("dev=") + dev + " -prcap", capabilities(true));
                // The inquiry differs from the scan line on purpose of the checks: model "DVDR
                // PX-716A" and revision 1.11 here, "PX-716A" and 1.00 there, which shows where a
                // writer's name came from.
                tool->answer(std::string("dev=") + dev + " -inq",
                             "Vendor_info    : 'PLEXTOR '\nIdentifikation : 'DVDR   PX-716A  '\n"
                             "Revision       : '1.11'\n");
            }
        }
        node("scd0");
        node("scd1");
        testsupport::writeFile(path("accounts"), "");
        testsupport::writeFile(path("mime.types"), "text/html\thtml htm\n");
        // Except for cdrecord, the normal and the simulation path of a tool lead to the same
        // script. Paths are given outright, so the programs installed on the machine play no part
        // unless a test puts one in.
        items = {{"cdrecordInternalPath", cdrecord.path()},
                 {"cdrecordSimulationPath", simulatedCdrecord.path()},
                 {"mkisofsInternalPath", mkisofs.path()},
                 {"growisofsPath", growisofs.path()},
                 {"growisofsSimulationPath", growisofs.path()},
                 {"dvd+rw-formatPath", dvdFormat.path()},
                 {"dvd+rw-formatSimulationPath", dvdFormat.path()},
                 {"dvd+rw-mediainfoPath", mediaInfo.path()},
                 {"setSchedulerPath", setScheduler.path()},
                 {"verifyPath", verify.path()},
                 {"verifySimulationPath", verify.path()},
                 {"soxPath", sox.path()},
                 {"rootGatePath", rootGate.path()}};
    }

    // The main file names every tool (and whatever else `items` holds); the
    // root file names `user` and its group.
    void writeFiles(const std::string& user, const std::string& group) {
        // The main file takes "item=value" lines, the root file "name value" lines. Both are
        // written whole, and the items come out in the sorted order of the map.
        std::string text;
        for (const auto& [item, value] : items)
            text += item + "=" + value + "\n";
        testsupport::writeFile(path("config"), text);
        testsupport::writeFile(path("config-root"), "user " + user + "\ngroup " + group + "\n");
    }
    // A daemon that runs as root (pretended when the tests do not).
    void asRoot() {
        pretend(0, 0);
        writeFiles(Config::userNameOf(0).str(), Config::groupNameOf(0).str());
    }
    // A simulating daemon that runs as `user`: the tests' own user, or, for
    // tests run by root, nobody, who is given the daemon's files and trees.
    void asOrdinaryUser() {
        // Has to be set before writeFiles() below, which copies `items` to the file.
        items["simulation"] = "on";
        // Asks for the real user of the test process, not the pretended one: only real root can
        // give files away with chown.
        if (geteuid() == 0) {
            user = "nobody";
            group = Config::groupNameOf(65534).str();
            pretend(65534, 65534);
        } else {
            user = Config::userNameOf(static_cast<int>(geteuid())).str();
            group = Config::groupNameOf(static_cast<int>(getegid())).str();
        }
        writeFiles(user, group);
        // Loading comes before the change of owner, so that files made while loading are handed
        // over too. It also sets `loaded`, so the next reload() keeps this Config.
        load();
        if (geteuid() == 0) {
            for (const char* name : {"accounts", "config", "password", "log", "projects", "spool"})
                chownTree(path(name), 65534, 65534);
        }
    }
    // Overrides nest: the old one goes before the new one is made.
    void pretend(uid_t uid, gid_t gid) {
        identity.reset();
        identity = std::make_unique<ProcessIdentity::Override>(uid, gid);
    }
    // Replaces the Config, so a reference to one of its items must be taken after this call.
    void load() {
        config = std::make_unique<Config>("");
        config->loadFiles();
        loaded = true;
    }
    // Loads only once. A second call reloads the same object, with the error, writers and MIME
    // table the first one left; a test that wants a new start calls load() or clears `loaded`.
    void reload() {
        if (!loaded)
            load();
        config->reload();
    }
    std::pair<std::string, std::string> error() const {
        // The text and its help belong together, so both are copied under one lock.
        std::lock_guard<std::mutex> guard(config->errorLock);
        return {config->errorText.str(), config->errorHelp.str()};
    }
    static void chownTree(const std::string& path, uid_t uid, gid_t gid) {
        // lchown() and lstat() act on a link itself, so the walk never leaves the tree through
        // one. A missing path fails in lstat() and ends there, which lets callers name files that
        // may not exist.
        lchown(path.c_str(), uid, gid);
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            chownTree(entry.path().string(), uid, gid);
    }

    FakeTool mkisofs, growisofs, dvdFormat, mediaInfo, setScheduler, verify, sox, simulatedCdrecord;
    // Owned by the fixture, so the pretended identity ends with the test.
    std::unique_ptr<ProcessIdentity::Override> identity;
    std::map<std::string, std::string> items;
    // Filled by asOrdinaryUser() only; after asRoot() both are still empty.
    std::string user, group;
    bool loaded = false;
};

TEST_F(ReloadTest, NormalModeRunsTheInternalCopiesAndFindsTheWriters) {
    asRoot();
    reload();
    EXPECT_EQ(error(), std::make_pair(std::string(), std::string()));
    EXPECT_EQ(config->errorLevel, 0);
    ASSERT_EQ(config->writers.count, 2);
    EXPECT_EQ(config->writers[0].key.str(), "device.PLEXTORPX-716A-1");
    EXPECT_EQ(config->writers[1].key.str(), "device.PLEXTORPX-716A-2");
    EXPECT_EQ(config->writers[0].name.str(), "PLEXTOR DVDR   PX-716A 1.11");  // from the inquiry
    EXPECT_EQ(config->writers[0].rawDevice.str(), path("dev/scd0"));
    // The versions are cut out of the banners: the platform in brackets is dropped here, and "sox:
    // SoX v14.4.2" leaves 14.4.2.
    EXPECT_EQ(config->cdrecordVersion.str(), "Cdrecord-Clone 2.01a38");
    EXPECT_EQ(config->mkisofsVersion.str(), "mkisofs 2.01");
    EXPECT_EQ(config->dvdToolsVersion.str(), "7.1");
    EXPECT_EQ(config->soxVersion.str(), "14.4.2");
    EXPECT_EQ(config->getActiveInt("gracetime"), 2);  // detected, activated at the end
    EXPECT_EQ(config->mimeType("index.html"), "text/html");
    // callsOf() compares the whole argument text, so calls such as "dev=0,0,0 -inq" are not
    // counted.
    EXPECT_GT(cdrecord.callsOf("-scanbus"), 0);
    EXPECT_TRUE(simulatedCdrecord.calls().empty());
    // The device nodes were handed to the daemon's user.
    EXPECT_EQ(rootGate.callsOf("-prepareDevice dev=" + path("dev/scd0") + " uid=0"), 1);
}

TEST_F(ReloadTest, SimulationModeRunsTheSimulationPrograms) {
    items["simulation"] = "on";
    asRoot();
    std::remove(path("dev/scd0").c_str());  // device nodes do not matter when simulating
    reload();
    EXPECT_EQ(error().first, "");
    EXPECT_EQ(config->writers.count, 2);
    EXPECT_GT(simulatedCdrecord.callsOf("-scanbus"), 0);
    EXPECT_EQ(cdrecord.callsOf("-scanbus"), 0);
    EXPECT_EQ(cdrecord.callsOf("-version"), 1);  // the internal copy is only logged
    EXPECT_TRUE(rootGate.calls().size() == 1u);  // the IDE survey only
}

TEST_F(ReloadTest, AMissingSpoolDirectoryIsRecordedUntilItExists) {
    asRoot();
    // rmdir() removes only an empty directory, which the spool still is before the first reload.
    rmdir(path("spool").c_str());
    LogCapture log;
    reload();
    EXPECT_EQ(error(),
              std::make_pair("spoolDir " + path("spool") + " does not exist", std::string()));
    EXPECT_EQ(config->errorLevel, 100);
    // Once exactly: the failure must not be logged again on its way out.
    EXPECT_EQ(log.count("reload(): spoolDir " + path("spool") + " does not exist"), 1);
    // The tools would answer with two drives, so a count of 0 shows that the failed directory
    // check ended the reload before the writers were set.
    EXPECT_EQ(config->writers.count, 0);

    mkdir(path("spool").c_str(), 0755);
    // The same Config again, so this shows the old error being cleared and not merely a new object
    // without one.
    reload();
    EXPECT_EQ(error().first, "");
    EXPECT_EQ(config->errorLevel, 0);
    EXPECT_EQ(config->writers.count, 2);
}

// One broken part of the machine, and the error the reload records for it.
struct BrokenCase {
    // Becomes part of the test's name, so it must be unique even after the name function has
    // replaced its special characters.
    const char* name;
    // Runs before the configuration files are written, so it may change `items` as well as the
    // tree and the tools' answers.
    std::function<void(ReloadTest&)> breakIt;
    // A function rather than a fixed text, because most messages hold paths of the temporary tree,
    // known only once the fixture exists.
    std::function<std::pair<std::string, std::string>(ReloadTest&)> error;
};

class ReloadFailureTest : public ReloadTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(ReloadFailureTest, RecordsTheFirstFailedCheck) {
    // Must come before asRoot(): the ogg123 case adds items, and asRoot() is what writes them to
    // the file.
    GetParam().breakIt(*this);
    asRoot();
    reload();
    EXPECT_EQ(error(), GetParam().error(*this));
    EXPECT_EQ(config->errorLevel, 100);
}

std::pair<std::string, std::string> withHelp(const std::string& message,
                                             const std::string& help = "") {
    // Gives a pair of std::string, the type error() returns; a check without a help page expects
    // the help to be empty.
    return {message, help};
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ReloadFailureTest,
    ::testing::Values(
        BrokenCase{
            "logAndSpoolMissing",
            [](ReloadTest& t) {
                // With both directories gone only logDir is reported, which fixes the order: the
                // log directory is checked before the spool directory.
                rmdir(t.path("spool").c_str());
                rmdir(t.path("log").c_str());
            },
            [](ReloadTest& t) { return withHelp("logDir " + t.path("log") + " does not exist"); }},
        BrokenCase{"projectsMissing", [](ReloadTest& t) { rmdir(t.path("projects").c_str()); },
                   [](ReloadTest& t) {
                       return withHelp("projectsDir " + t.path("projects") + " does not exist");
                   }},
        BrokenCase{"noCdrecord", [](ReloadTest& t) { std::remove(t.cdrecord.path().c_str()); },
                   [](ReloadTest& t) {
                       return withHelp("Cannot read the required tool " + t.cdrecord.path(),
                                       "/config/error/cdrecord.html");
                   }},
        BrokenCase{"noMediaInfo", [](ReloadTest& t) { std::remove(t.mediaInfo.path().c_str()); },
                   [](ReloadTest& t) {
                       return withHelp(
                           "The tool dvd+rw-mediainfo (" + t.mediaInfo.path() + ") does not exist",
                           "/config/tools.html#dvd+rw-mediainfo");
                   }},
        BrokenCase{"oldGrowisofs",
                   [](ReloadTest& t) {
                       // Replaces the constructor's answer of 7.1 for the same argument; the
                       // script itself stays.
                       t.growisofs.answer("-version",
                                          "* growisofs by <appro@fy.chalmers.se>, version 5.9,\n");
                   },
                   [](ReloadTest&) {
                       return withHelp("growisofs 5.9 is to old",
                                       "/config/error/dvd+rw-tools.html");
                   }},
        BrokenCase{"noSetScheduler",
                   [](ReloadTest& t) { std::remove(t.setScheduler.path().c_str()); },
                   [](ReloadTest& t) {
                       return withHelp(
                           "The tool setScheduler (" + t.setScheduler.path() + ") does not exist",
                           "/config/tools.html#setScheduler");
                   }},
        BrokenCase{"mkisofsSilent", [](ReloadTest& t) { t.mkisofs.answer("-version", ""); },
                   [](ReloadTest&) { return withHelp("Cannot run mkisofs"); }},
        BrokenCase{"patchedCdrecord",
                   [](ReloadTest& t) {
                       t.cdrecord.answer("-version", "Cdrecord-ProDVD-ProBD-Clone 3.02a09 (x86)\n");
                   },
                   [](ReloadTest&) {
                       return withHelp("no original cdrecord",
                                       "/config/error/noOriginalCdrecord.html");
                   }},
        BrokenCase{"noWriter", [](ReloadTest& t) { t.cdrecord.answer("-scanbus", "scsibus0:\n"); },
                   [](ReloadTest&) {
                       // The scan itself succeeds but lists a bus without drives, so this is the
                       // error for an empty result, not for a failing tool.
                       return withHelp("Cannot autodetect a writer.",
                                       "Install a CD- or DVD-writer or try the <a "
                                       "href=\"/config/general.html\">simulation mode</h3></a>!");
                   }},
        BrokenCase{"inquiryFails",
                   [](ReloadTest& t) { t.cdrecord.answer("dev=0,1,0 -inq", "", 1); },
                   [](ReloadTest&) { return withHelp("Error running cdrecord dev=0,1,0 -inq"); }},
        BrokenCase{"missingNode", [](ReloadTest& t) { std::remove(t.path("dev/scd1").c_str()); },
                   [](ReloadTest& t) {
                       // The node of the first drive is still there: one missing node among the
                       // writers is enough to fail. In simulation mode the nodes are not looked
                       // at.
                       return withHelp("The raw device " + t.path("dev/scd1") + " does not exist!");
                   }},
        BrokenCase{"soxSilent", [](ReloadTest& t) { t.sox.answer("-h", ""); },
                   [](ReloadTest& t) {
                       return withHelp("Cannot run sox (" + t.sox.path() + ")",
                                       "/config/error/sox.html");
                   }},
        BrokenCase{"ogg123 1.0rc",
                   [](ReloadTest& t) {
                       // The object goes at the end of this function, but FakeTool has no
                       // destructor that removes its script, so the reload still finds it. The
                       // fixture names no ogg123, hence the switch and the path are both added.
                       FakeTool ogg123(t.path("bin/ogg123"));
                       ogg123.answer("--version", "ogg123 from vorbis-tools 1.0rc3\n");
                       t.items["oggDecoding"] = "on";
                       t.items["ogg123Path"] = ogg123.path();
                   },
                   [](ReloadTest&) {
                       return withHelp(
                           "ogg123 from vorbis-tools 1.0rc3 does not work with "
                           "Lumacast. Get 1.0!",
                           "/config/error/ogg123.html");
                   }}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) {
        // Test names may hold only letters, digits and underscores, so "ogg123 1.0rc" becomes
        // "ogg123_1_0rc".
        std::string name = info.param.name;
        for (char& c : name) {
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST_F(ReloadTest, AnOrdinaryDaemonNeedsItsUserAndGroup) {
    asRoot();
    // Lies over the identity set by asRoot() and ends first, as a local. The files name root's
    // user and group while the process claims to be 4242:4343, so it is neither root nor the
    // configured user.
    ProcessIdentity::Override stranger(4242, 4343);
    reload();
    EXPECT_EQ(
        error(),
        std::make_pair("Cannot set user \"" + config->userName.str() + "\" and group \"" +
                           config->groupName.str() + "\"",
                       std::string("Restart Dravnel as root by [/etc/init.d/Dravnel restart]")));
}

TEST_F(ReloadTest, TheDaemonsUserMustOwnItsFilesAndTrees) {
    asOrdinaryUser();
    reload();
    // The untouched tree has to pass first, or the errors below could have another cause.
    ASSERT_EQ(error().first, "");

    // A log file only root may write (the tests' own user: a read-only one).
    const std::string locked = path("log/connects");
    testsupport::writeFile(locked, "", 0444);
    // Under real root the daemon's user is nobody, so root keeps the file. Otherwise the owner
    // stays the tests' own user and the missing write permission alone makes the check fail.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(locked.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    reload();
    EXPECT_EQ(error(), std::make_pair("logDir " + path("log") +
                                          " or a file below it is not read and/or writable by "
                                          "the user \"" +
                                          user + "\"",
                                      "Try one of\n<ul>\n<li>change <a "
                                      "href=\"/config/directories.html\">logDir</a></li>\n"
                                      "<li>run<br>[chown " +
                                          user + " " + path("log") + " -R]</li></ul>"));
    // Each fault is removed before the next is made, because the reload records only the first
    // failed check.
    std::remove(locked.c_str());

    // A session entry that leads to a file of another owner.
    ASSERT_EQ(symlink("/etc/passwd", path("spool/old").c_str()), 0);
    reload();
    // This time the complaint is about the owner; the locked log file gave the one about reading
    // and writing.
    EXPECT_EQ(error().first, "spoolDir " + path("spool") +
                                 " or a file below it is not owned by the user \"" + user + "\"");
    std::remove(path("spool/old").c_str());

    // The accounts file.
    ASSERT_EQ(chmod(path("accounts").c_str(), 0400), 0);
    // Mode 0400 lets the owner read but not write, and that is already an error.
    reload();
    EXPECT_EQ(error(), std::make_pair("The user \"" + user +
                                          "\" cannot read and/or write the "
                                          "accounts \"" +
                                          path("accounts") + "\"",
                                      "Try\n<ul>\n<li>run<br>[chown " + user + " " +
                                          path("accounts") + "]</li></ul>"));
}

TEST_F(ReloadTest, ALineErrorOfTheFileIsKeptOverALaterFailure) {
    // Booleans are written "on" elsewhere in these tests; "yes" is refused as a line error. The
    // missing spool directory below is the second fault, which must not replace the first.
    items["simulation"] = "yes";
    asRoot();
    rmdir(path("spool").c_str());
    reload();
    EXPECT_EQ(config->errorLevel, 100);
    // Only parts of the text are compared, as the line number depends on how many items sort
    // before this one.
    EXPECT_NE(error().first.find("Error in " + path("config") + ": line "), std::string::npos);
    EXPECT_NE(error().first.find("invalid boolean"), std::string::npos);
}

TEST_F(ReloadTest, AConfigFileThatCannotBeReadIsTheConfigurationError) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        std::function<std::string(const std::string&)> message;
    };
    const Case cases[] = {
        {"a directory in its place",
         [](const std::string& file) { ASSERT_EQ(0, mkdir(file.c_str(), 0755)); },
         [](const std::string& file) {
             return "Cannot read the config file " + file + ": Is a directory";
         }},
        {"a link to itself (it can neither be opened nor made)",
         [](const std::string& file) { ASSERT_EQ(0, symlink(file.c_str(), file.c_str())); },
         [](const std::string& file) { return "Cannot create configFile " + file; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Makes reload() build a new Config, so each case starts from a good reload and not from
        // the error of the case before.
        loaded = false;
        asRoot();
        reload();
        ASSERT_EQ(config->errorLevel, 0) << error().first;
        // The regular file has to go first, since neither mkdir() nor symlink() replaces an
        // existing name.
        std::remove(path("config").c_str());
        c.spoil(path("config"));
        LogCapture log;
        reload();
        EXPECT_EQ(config->errorLevel, 100);
        EXPECT_EQ(error().first, c.message(path("config")));
        EXPECT_EQ(log.count("reload(): " + c.message(path("config"))), 1);
        // rmdir() clears the directory and std::remove() the link; the call that does not fit
        // simply fails. The name must be free before the next round writes its file.
        rmdir(path("config").c_str());
        std::remove(path("config").c_str());
    }
}

TEST_F(ReloadTest, APendingNoticeIsClearedByTheReload) {
    asRoot();
    // Loads by hand because the notice and the editor values need a Config to be put in. As
    // `loaded` is now set, reload() keeps that object and the reference `port` stays valid.
    load();
    config->setError(95, "Reload config pending", "Close all connections to Dravnel!");
    ConfigItem& port = config->item(config->itemIndex("portNo"));
    port.editorValue = Integer(1);
    port.editorMessage = "<font color=\"#FF0000\">Invalid</font>";
    reload();
    EXPECT_EQ(config->errorLevel, 0);
    EXPECT_EQ(error().first, "");
    // The editor's 1 is gone and the port in force, 12411, is back.
    EXPECT_EQ(std::get<Integer>(port.editorValue).value, 12411);
    EXPECT_EQ(port.editorMessage.str(), "");
}

TEST_F(ReloadTest, TheMimeTableStaysWhenItsFileGoes) {
    // Points away from the machine's own table, which could otherwise answer for the removed file.
    // The setting is shared by the whole process, so it is put back after the last reload.
    MimeTable::setSystemFile(path("no-system-mime.types"));
    asRoot();
    reload();
    EXPECT_EQ(config->mimeType("a.htm"), "text/html");
    std::remove(path("mime.types").c_str());
    reload();
    MimeTable::setSystemFile("/etc/mime.types");
    EXPECT_EQ(config->mimeType("a.htm"), "text/html");
    // The kept table has no "iso", so this would differ if another table had been read in its
    // place.
    EXPECT_EQ(config->mimeType("a.iso"), "application/octet-stream");
}

TEST_F(ReloadTest, WithoutItsOwnMimeTableTheSystemsIsRead) {
    // The constructor wrote this file, and while it exists the system's table is not used.
    std::remove(path("mime.types").c_str());
    testsupport::writeFile(path("system-mime.types"), "application/x-iso9660-image\tiso\n");
    MimeTable::setSystemFile(path("system-mime.types"));
    asRoot();
    reload();
    MimeTable::setSystemFile("/etc/mime.types");
    EXPECT_EQ(config->mimeType("a.iso"), "application/x-iso9660-image");
}

TEST_F(ReloadTest, RealToolsOfTheMachinePass) {
    // One missing program skips the whole test. cdrecord stays a script, so no real drive is
    // needed.
    for (const char* tool : {"/usr/bin/genisoimage", "/usr/bin/growisofs", "/usr/bin/mpg123",
                             "/usr/bin/ogg123", "/usr/bin/sox"}) {
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    items["MP3decoding"] = "on";
    items["oggDecoding"] = "on";
    items["mpg123Path"] = "/usr/bin/mpg123";
    items["ogg123Path"] = "/usr/bin/ogg123";
    items["mkisofsInternalPath"] = "/usr/bin/genisoimage";
    items["growisofsPath"] = "/usr/bin/growisofs";
    items["soxPath"] = "/usr/bin/sox";
    asRoot();
    reload();
    EXPECT_EQ(error().first, "");
    // The version starts with the program's own name, although it is set as mkisofs. For the other
    // tools only a non-empty text is asked for, as the installed version varies.
    EXPECT_EQ(config->mkisofsVersion.str().rfind("genisoimage ", 0), 0u);
    EXPECT_FALSE(config->dvdToolsVersion.str().empty());
    EXPECT_FALSE(config->mpg123Version.str().empty());
    EXPECT_FALSE(config->ogg123Version.str().empty());
    EXPECT_FALSE(config->soxVersion.str().empty());
}

TEST_F(ReloadTest, DebianWodimAsCdrecord) {
    if (!installed("/usr/bin/wodim") || !installed("/usr/bin/genisoimage"))
        GTEST_SKIP() << "wodim or genisoimage is not installed";
    items["cdrecordInternalPath"] = "/usr/bin/wodim";
    items["mkisofsInternalPath"] = "/usr/bin/genisoimage";
    asRoot();
    reload();
    EXPECT_EQ(error(), std::make_pair(std::string("no original cdrecord"),
                                      std::string("/config/error/noOriginalCdrecord.html")));

    items["tryPatchedCdrecord"] = "on";
    asRoot();
    // Starts with a new Config, so the error of the first half cannot be carried over.
    load();
    reload();
    // Only this one error is ruled out: later checks meet the machine's real drives, so the reload
    // may still fail for another reason.
    EXPECT_NE(error().first, "no original cdrecord");
    // The status pages name wodim itself, not its compatibility banner.
    EXPECT_EQ(config->cdrecordVersion.str().rfind("Wodim 1.", 0), 0u)
        << config->cdrecordVersion.str();
}

TEST_F(ReloadTest, RuntimeObjectsAreBuiltOnlyForAUsableConfiguration) {
    asRoot();
    load();
    // The published Config is shared by the whole process; it is kept here and published again at
    // the end for the tests that follow.
    const std::shared_ptr<const Config> saved = Config::current();
    // Publishes a copy, so the fixture's own `config` is not the object that readers get.
    Config::publish(config->copy());
    RuntimeObjects::initialise();
    std::shared_ptr<Accounts> first = RuntimeObjects::accounts();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getPath(), path("accounts"));

    // Holding the old snapshot, like `first` above, also keeps its address in use, so a different
    // pointer afterwards does mean a new object.
    const std::shared_ptr<const Config> before = Config::current();
    RuntimeObjects::reloadAndRebuild();
    EXPECT_NE(RuntimeObjects::accounts(), first);  // built anew
    EXPECT_NE(Config::current(), before);          // a new snapshot was published
    EXPECT_EQ(Config::current()->writers.count, 2);

    rmdir(path("spool").c_str());
    std::shared_ptr<Accounts> kept = RuntimeObjects::accounts();
    const std::shared_ptr<const Config> good = Config::current();
    RuntimeObjects::reloadAndRebuild();
    // The failed configuration is published as well, so readers see its error, but the accounts
    // built for the last good one stay in use.
    EXPECT_EQ(Config::current()->errorLevel, 100);
    EXPECT_EQ(RuntimeObjects::accounts(), kept);
    // The snapshot a reader still holds is the one it took.
    EXPECT_EQ(good->errorLevel, 0);
    EXPECT_EQ(good->writers.count, 2);

    // Start-up with a broken configuration has none.
    RuntimeObjects::initialise();
    // Unlike reloadAndRebuild(), initialise() does not hold on to earlier objects: the accounts
    // kept a moment ago are gone.
    EXPECT_FALSE(RuntimeObjects::accounts());
    // The runtime objects are dropped before the saved Config returns, so none built from this
    // test's tree outlive it.
    RuntimeObjects::clear();
    Config::publish(saved);
}

}  // namespace
}  // namespace discoverytest
