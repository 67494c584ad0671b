#include <gtest/gtest.h>
#include <unistd.h>

#include "DiscoveryTesting.h"
#include "Fixtures.h"
#include "config/ProcessIdentity.h"
#include "config/ToolChecks.h"
#include "support/ExceptionCapture.h"

namespace discoverytest {
namespace {

using Strings = std::vector<std::string>;

// The message and help of what `action` throws.
template <class Action>
std::pair<std::string, std::string> failure(Action&& action) {
    const auto thrown = testsupport::thrownException(std::forward<Action>(action));
    return thrown ? std::make_pair(thrown->message, thrown->errorPage)
                  : std::make_pair(std::string("<no exception>"), std::string());
}

// access() judges by the real user id, so a program that exists but may not be executed by this
// user counts as not installed too.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

class ToolChecksTest : public DiscoveryTest {
protected:
    // This runs during construction, so DiscoveryTest must have config ready by the end of its own
    // constructor; creating it in SetUp() would be too late.
    ToolChecks checks{*config};
    // A program file standing in for a tool (it is only looked at).
    std::string program(const std::string& name, const std::string& content = "#!/bin/sh\n") {
        // Mode 0755 makes the file executable but leaves out the set-user-ID bit. The tests about
        // root rights rely on that.
        testsupport::writeFile(path(name), content, 0755);
        return path(name);
    }
};

// Whole argument lists are compared, program path included, so an added or reordered option fails.
// cdrecord is the fixture's fake and needs no set() here.
TEST_F(ToolChecksTest, CommandsOfTheChecks) {
    set("growisofsPath", "/usr/bin/growisofs");
    set("mkisofsInternalPath", "/var/Dravnel/bin/mkisofs");
    set("mpg123Path", "/usr/bin/mpg123");
    set("ogg123Path", "/usr/bin/ogg123");
    set("soxPath", "/usr/bin/sox");
    EXPECT_EQ(checks.versionCommand("cdrecord")->arguments(),
              (Strings{cdrecord.path(), "-version"}));
    // mkisofs comes from its internal path item, while growisofs below comes from its plain path
    // item.
    EXPECT_EQ(checks.versionCommand("mkisofs")->arguments(),
              (Strings{"/var/Dravnel/bin/mkisofs", "-version"}));
    EXPECT_EQ(checks.versionCommand("growisofs")->arguments(),
              (Strings{"/usr/bin/growisofs", "-version"}));
    EXPECT_EQ(checks.cdrecordHelpCommand()->arguments(), (Strings{cdrecord.path(), "-help"}));
    EXPECT_EQ(checks.mpg123Command()->arguments(), (Strings{"/usr/bin/mpg123", "--longhelp"}));
    EXPECT_EQ(checks.ogg123Command()->arguments(), (Strings{"/usr/bin/ogg123", "--version"}));
    EXPECT_EQ(checks.soxCommand()->arguments(), (Strings{"/usr/bin/sox", "-h"}));
}

// Takes checkTool through the flag values 3, 2 and 0. The same file passes for user 4242 with 2
// but not with 3, so the bit of value 1 brings in the demand for root rights.
TEST_F(ToolChecksTest, CheckToolWantsTheProgramAndItsInternalCopy) {
    const std::string cdrdao = program("tools/cdrdao");
    set("cdrdaoInternalPath", cdrdao);
    {
        // The override ends with this block, so the root identity doesn't reach the cases that
        // follow.
        ProcessIdentity::Override root(0, 0);
        EXPECT_EQ(failure([&] { checks.checkTool("cdrdao", 3); }).first, "<no exception>");
    }
    {
        ProcessIdentity::Override ordinaryUser(4242, 4242);
        // The file has no set-user-ID bit, so an ordinary user couldn't gain root rights by
        // running it.
        EXPECT_EQ(failure([&] { checks.checkTool("cdrdao", 3); }).first,
                  "Cannot run " + cdrdao + " as root");
        EXPECT_EQ(failure([&] { checks.checkTool("cdrdao", 2); }).first, "<no exception>");
    }

    set("cdrdaoInternalPath", path("tools/missing-cdrdao"));
    // With 3, a missing internal copy has its own message and error page; the generic "does not
    // exist" further down is not reached.
    EXPECT_EQ(failure([&] { checks.checkTool("cdrdao", 3); }),
              std::make_pair("Cannot read the required tool " + path("tools/missing-cdrdao"),
                             std::string("/config/error/cdrdao.html")));
    // Flag 2 alone does not ask for the internal copy, so the missing
    // program itself is reported.
    EXPECT_EQ(
        failure([&] { checks.checkTool("cdrdao", 2); }),
        std::make_pair("The tool cdrdao (" + path("tools/missing-cdrdao") + ") does not exist",
                       std::string("/config/tools.html#cdrdao")));

    set("dvd+rw-mediainfoPath", path("bin/dvd+rw-mediainfo/"));
    // The item ends in a slash and the expected message doesn't, so the path has to be trimmed
    // before it is shown.
    EXPECT_EQ(failure([&] { checks.checkTool("dvd+rw-mediainfo", 0); }).first,
              "The tool dvd+rw-mediainfo (" + path("bin/dvd+rw-mediainfo") + ") does not exist");

    // Simulating, the simulation program is checked, without internal copy
    // and without root rights.
    set("simulation", "on");
    set("cdrdaoSimulationPath", program("bin/cdrdao-dummy"));
    ProcessIdentity::Override ordinaryUser(4242, 4242);
    // cdrdaoInternalPath still names the missing file, and user 4242 was refused with 3 above, so
    // a pass here can only come from simulation mode.
    EXPECT_EQ(failure([&] { checks.checkTool("cdrdao", 3); }).first, "<no exception>");
}

// Tries checkRunAsRoot on a missing file, under the test's own identity, as user 4242 and, if the
// test runs as root, on a table of modes and groups.
TEST_F(ToolChecksTest, RunAsRootNeedsTheSetUserIdBitForAnOrdinaryDaemon) {
    const std::string tool = program("tools/setScheduler");
    EXPECT_EQ(failure([&] { checks.checkRunAsRoot(path("tools/none")); }).first,
              "Cannot find " + path("tools/none"));
    // No override is active yet, so the result depends on who runs the test: root passes, while
    // others are refused because mode 0755 gives them no root rights.
    EXPECT_EQ(failure([&] { checks.checkRunAsRoot(tool); }).first,
              geteuid() == 0 ? "<no exception>" : "Cannot run " + tool + " as root");

    ProcessIdentity::Override ordinaryUser(4242, 4242);
    const std::string group = config->groupName.str();
    // The hint names the daemon's own group and mode 4750, which is the combination that passes in
    // the first row of the table below.
    EXPECT_EQ(failure([&] { checks.checkRunAsRoot(tool); }),
              std::make_pair("Cannot run " + tool + " as root",
                             "Try\n<ul>\n<li>run<br>[chown root." + group + " " + tool +
                                 "<br>\nchmod 4750 " + tool + "]</li></ul>"));
    // The override changes only what the checks see. Giving a file to root needs the real
    // effective user id, so that one is asked.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own a program as root";
    // 04750 passes through the group's execute bit and so fails for the foreign group 4343. 04755
    // passes even for that group through the others' bit, 04700 lets neither in, and 00755 lacks
    // the set-user-ID bit.
    struct {
        mode_t mode;
        bool daemonsGroup;
        bool passes;
    } cases[] = {
        {04750, true, true},  {04750, false, false}, {04755, false, true},
        {04700, true, false}, {00755, true, false},
    };
    for (const auto& c : cases) {
        // The owner is changed before the mode because chown can clear the set-user-ID bit of an
        // executable. In the other order the 04xxx rows would lose the bit they are about.
        ASSERT_EQ(chown(tool.c_str(), 0, c.daemonsGroup ? config->groupId : 4343), 0);
        ASSERT_EQ(chmod(tool.c_str(), c.mode), 0);
        EXPECT_EQ(failure([&] { checks.checkRunAsRoot(tool); }).first == "<no exception>", c.passes)
            << std::oct << c.mode << " group " << c.daemonsGroup;
    }
}

// Runs checkCdrecord on one fake answer per row and compares both the message and the version left
// in config.
TEST_F(ToolChecksTest, CdrecordVersionAndBuild) {
    // The version is the first two words of the banner, and it is recorded even if the check then
    // fails: the row with status 1 raises an error but still leaves "Cdrecord 2.00.3". The ProDVD
    // banner is refused or accepted depending only on tryPatched. With no output, or a banner of
    // one word, the old value stays.
    struct {
        const char* output;
        int status;
        bool tryPatched;
        std::string message;
        const char* version;
    } cases[] = {
        {"Cdrecord-Clone 2.01a38 (i686-pc-linux-gnu) Copyright (C) 1995-2004 Joerg Schilling\n"
         "NOTE: this version of cdrecord is an unofficial (modified) release\n",
         0, false, "<no exception>", "Cdrecord-Clone 2.01a38"},
        {"Cdrecord-ProDVD-ProBD-Clone 3.01a13 (x86_64-unknown-linux-gnu)\n", 0, false,
         "no original cdrecord", "Cdrecord-ProDVD-ProBD-Clone 3.01a13"},
        {"Cdrecord-ProDVD-ProBD-Clone 3.01a13 (x86_64-unknown-linux-gnu)\n", 0, true,
         "<no exception>", "Cdrecord-ProDVD-ProBD-Clone 3.01a13"},
        {"Cdrecord 2.00.3 (i686-pc-linux-gnu)\n", 1, false, "Error running \"cdrecord -version\"",
         "Cdrecord 2.00.3"},
        {"", 0, false, "Cannot run cdrecord", "cdrecord"},
        {"Cdrecord\n", 0, false, "Cannot get version of cdrecord", "cdrecord"},
    };
    for (const auto& c : cases) {
        cdrecord.answer("-version", c.output, c.status);
        set("tryPatchedCdrecord", c.tryPatched ? "on" : "off");
        // The last two rows expect exactly this start value afterwards; without the reset they
        // would find the version of the row before.
        config->cdrecordVersion = "cdrecord";
        auto [message, help] = failure([&] { checks.checkCdrecord(); });
        EXPECT_EQ(message, c.message) << c.output;
        // Only this message has its help page compared; for the other rows the message alone is
        // fixed.
        if (message == "no original cdrecord") {
            EXPECT_EQ(help, "/config/error/noOriginalCdrecord.html");
        }
        EXPECT_EQ(config->cdrecordVersion.str(), c.version) << c.output;
    }
}

TEST_F(ToolChecksTest, DebianWodimIsNoOriginalCdrecord) {
    if (!installed("/usr/bin/wodim"))
        GTEST_SKIP() << "wodim is not installed";
    // Run as the daemon's internal copy (the program file is examined too) ...
    set("cdrecordInternalPath", "/usr/bin/wodim");
    EXPECT_EQ(failure([&] { checks.checkCdrecord(); }).first, "no original cdrecord");
    // ... and as the simulation program.
    set("simulation", "on");
    set("cdrecordSimulationPath", "/usr/bin/wodim");
    EXPECT_EQ(failure([&] { checks.checkCdrecord(); }).first, "no original cdrecord");
    set("tryPatchedCdrecord", "on");
    EXPECT_EQ(failure([&] { checks.checkCdrecord(); }).first, "<no exception>");
    // The status pages name wodim itself, not its compatibility banner.
    EXPECT_EQ(config->cdrecordVersion.str().rfind("Wodim 1.", 0), 0u)
        << config->cdrecordVersion.str();
}

// The check looks into the program file itself, so plain files with chosen bytes are enough. A
// file naming resmgr_open is refused, one without it passes, and an unreadable one has its own
// message and page.
TEST_F(ToolChecksTest, ResmgrPatchedProgramsAreRefused) {
    // The length is given because the text holds two NUL bytes: 1 + 3 + 2 + 1 + 11 = 18. Without
    // it the string would end after "ELF" and lose resmgr_open. The literal is split after \x7f
    // because the E would otherwise be read as another hex digit.
    const std::string patched = program("tools/patched", std::string("\x7f"
                                                                     "ELF\0\0 resmgr_open",
                                                                     18));
    set("cdrecordInternalPath", patched);
    EXPECT_EQ(failure([&] { checks.checkForResMgrPatch("cdrecord"); }),
              std::make_pair(std::string("cdrecord with resmgr patch"),
                             std::string("/config/error/resmgrPatch.html")));
    set("cdrecordInternalPath", program("tools/clean",
                                        "\x7f"
                                        "ELF plain"));
    EXPECT_EQ(failure([&] { checks.checkForResMgrPatch("cdrecord"); }).first, "<no exception>");
    set("cdrecordInternalPath", path("tools/none"));
    EXPECT_EQ(failure([&] { checks.checkForResMgrPatch("cdrecord"); }),
              std::make_pair("Cannot read cdrecord (" + path("tools/none") + ")",
                             std::string("/config/error/cdrecord.html")));
}

// What the help output reveals goes into the file values: gracetime becomes 2 there, while its
// active value stays 9.
TEST_F(ToolChecksTest, CdrecordOptionsChangeFileValuesOnly) {
    std::string help;
    // The lines are joined again with newlines so that the fake prints the recording as a whole
    // output.
    for (const std::string& line : fixtureLines("cdrecord/real-help-wodim-1.1.11.txt"))
        help += line + "\n";
    // The fake ends with status 1, and the options still have to be taken from its output, so a
    // non-zero status must not count as a failure here.
    cdrecord.answer("-help", help, 1);
    checks.checkCdrecordOptions();
    // Held by reference, because the last expectation reads the same item again after set() has
    // changed it.
    const auto& gracetime = config->item(config->itemIndex("gracetime"));
    EXPECT_EQ(std::get<Integer>(gracetime.fileValue).value, 2);
    EXPECT_EQ(config->getActiveInt("gracetime"), 9);
    EXPECT_TRUE(
        std::get<Boolean>(config->item(config->itemIndex("cdrecordWantsTAO")).fileValue).value);

    // A cdrecord that cannot even be found changes nothing and raises nothing.
    set("gracetime", "9");
    set("cdrecordInternalPath", path("tools/none"));
    EXPECT_EQ(failure([&] { checks.checkCdrecordOptions(); }).first, "<no exception>");
    // A 2 here would mean that options had been applied although the program is missing.
    EXPECT_EQ(std::get<Integer>(gracetime.fileValue).value, 9);
}

// Goes through config->testMkisofs() rather than checks. No item is set, so the fake has to lie at
// tools/mkisofs, where the fixture's configuration looks for it.
TEST_F(ToolChecksTest, MkisofsVersion) {
    FakeTool mkisofs(path("tools/mkisofs"));
    // A leading .mkisofsrc warning is skipped: with a banner behind it the banner counts, and
    // alone it is the same as no output. Unlike with cdrecord, a failing status leaves the version
    // untouched.
    struct {
        const char* output;
        int status;
        std::string message;
        const char* version;
        bool utf8;
    } cases[] = {
        {"Warning: .mkisofsrc not found\nmkisofs 2.01-UTF-8 (i686-pc-linux-gnu)\n", 0,
         "<no exception>", "mkisofs 2.01-UTF-8", true},
        {"genisoimage 1.1.11 (Linux)\n", 0, "<no exception>", "genisoimage 1.1.11", false},
        {"mkisofs 2.01 (i686-pc-linux-gnu)\n", 2, "Error running mkisofs -version", "mkisofs",
         false},
        {"Warning: .mkisofsrc not found\n", 0, "Cannot run mkisofs", "mkisofs", false},
        {"mkisofs\n", 0, "Cannot get the version of mkisofs", "mkisofs", false},
    };
    for (const auto& c : cases) {
        mkisofs.answer("-version", c.output, c.status);
        config->mkisofsVersion = "mkisofs";
        // Starting from the opposite of the expected flag keeps a check that never writes it from
        // passing by chance.
        config->mkisofsWithUTF8 = !c.utf8;
        EXPECT_EQ(failure([&] { config->testMkisofs(); }).first, c.message) << c.output;
        EXPECT_EQ(config->mkisofsVersion.str(), c.version) << c.output;
        if (c.message == "<no exception>") {
            EXPECT_EQ(config->mkisofsWithUTF8, c.utf8) << c.output;
        }
    }
}

// Versions are compared as numbers, so 5.9 is refused while 5.21 passes. A refused version is not
// recorded, and dvdToolsVersion stays empty.
TEST_F(ToolChecksTest, GrowisofsVersion) {
    FakeTool growisofs(path("bin/growisofs"));
    set("growisofsPath", growisofs.path());
    const std::string help = "/config/error/dvd+rw-tools.html";
    struct {
        const char* output;
        std::string message;
        const char* version;
    } cases[] = {
        {"* growisofs by <appro@fy.chalmers.se>, version 5.21,\n", "<no exception>", "5.21"},
        {"* growisofs by <appro@fy.chalmers.se>, version 6.1,\n", "<no exception>", "6.1"},
        {"* growisofs by <appro@fy.chalmers.se>, version 5.9,\n", "growisofs 5.9 is to old", ""},
        {"* growisofs by <appro@fy.chalmers.se>, version ?,\n",
         "Unexpected output of \"growisofs -version\"", ""},
        {"", "Cannot run growisofs (" + growisofs.path() + ")", ""},
    };
    for (const auto& c : cases) {
        growisofs.answer("-version", c.output);
        // Without this reset the 5.9 row would still find the 6.1 of the row before it.
        config->dvdToolsVersion = "";
        auto [message, page] = failure([&] { checks.checkGrowisofs(); });
        EXPECT_EQ(message, c.message) << c.output;
        // The failing rows share one help page; on success failure() returns an empty page.
        EXPECT_EQ(page, message == "<no exception>" ? "" : help) << c.output;
        EXPECT_EQ(config->dvdToolsVersion.str(), c.version) << c.output;
    }
}

TEST_F(ToolChecksTest, AudioToolsNeedOutput) {
    struct {
        const char* tool;
        const char* item;
        // A pointer to a member function lets one loop run the three checks.
        void (ToolChecks::*check)();
    } tools[] = {
        {"mpg123", "mpg123Path", &ToolChecks::checkMpg123},
        {"ogg123", "ogg123Path", &ToolChecks::checkOgg123},
        {"sox", "soxPath", &ToolChecks::checkSox},
    };
    for (const auto& t : tools) {
        // The default content is a bare "#!/bin/sh", a script that starts, succeeds and prints
        // nothing, so it is the missing output that gets refused.
        const std::string silent = program(std::string("bin/silent-") + t.tool);
        set(t.item, silent);
        // The parentheses around checks.*t.check are required, since the call would otherwise bind
        // before the member access.
        EXPECT_EQ(failure([&] { (checks.*t.check)(); }),
                  std::make_pair(std::string("Cannot run ") + t.tool + " (" + silent + ")",
                                 std::string("/config/error/") + t.tool + ".html"));
        set(t.item, path("bin/none"));
        // A program that doesn't exist gives the same message as a silent one.
        EXPECT_EQ(failure([&] { (checks.*t.check)(); }).first,
                  std::string("Cannot run ") + t.tool + " (" + path("bin/none") + ")");
    }
    // The last version line wins.
    FakeTool ogg123(path("bin/ogg123"));
    ogg123.answer("--version", "ogg123 from vorbis-tools 1.0\nogg123 from vorbis-tools 1.1.1\n");
    set("ogg123Path", ogg123.path());
    // Called without failure(), as an exception here would fail the test anyway.
    checks.checkOgg123();
    EXPECT_EQ(config->ogg123Version.str(), "from vorbis-tools 1.1.1");
}

// Runs the installed programs, so that the parsing is tried on genuine output and not just on
// prepared answers.
TEST_F(ToolChecksTest, RealToolsPassAndRecordTheirVersions) {
    for (const char* tool : {"/usr/bin/genisoimage", "/usr/bin/growisofs", "/usr/bin/mpg123",
                             "/usr/bin/ogg123", "/usr/bin/sox"}) {
        // GTEST_SKIP returns from the test body, so one missing tool skips the whole test and not
        // just its own part.
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    set("mkisofsInternalPath", "/usr/bin/genisoimage");
    set("growisofsPath", "/usr/bin/growisofs");
    set("mpg123Path", "/usr/bin/mpg123");
    set("ogg123Path", "/usr/bin/ogg123");
    set("soxPath", "/usr/bin/sox");
    EXPECT_EQ(failure([&] { config->testMkisofs(); }).first, "<no exception>");
    EXPECT_EQ(failure([&] { checks.checkGrowisofs(); }).first, "<no exception>");
    EXPECT_EQ(failure([&] { checks.checkMpg123(); }).first, "<no exception>");
    EXPECT_EQ(failure([&] { checks.checkOgg123(); }).first, "<no exception>");
    EXPECT_EQ(failure([&] { checks.checkSox(); }).first, "<no exception>");
    EXPECT_EQ(config->mkisofsVersion.str().rfind("genisoimage ", 0), 0u);
    EXPECT_FALSE(config->mkisofsWithUTF8);
    // Versions are numbers with dots: 7.1, 1.31.2, 14.4.2.
    const std::string numbers = "0123456789.";
    // A stray letter, comma or leading "v" left by the parsing would give a position other than
    // npos. ogg123 is handled apart because its version begins with words.
    for (const String* version :
         {&config->dvdToolsVersion, &config->mpg123Version, &config->soxVersion}) {
        EXPECT_FALSE(version->str().empty());
        EXPECT_EQ(version->str().find_first_not_of(numbers), std::string::npos) << version->str();
    }
    EXPECT_EQ(config->ogg123Version.str().rfind("from vorbis-tools ", 0), 0u);
}

// The writer table is filled by hand, with no discovery. Simulation passes although the node is
// missing; otherwise the node must exist, and only then is the gate asked.
TEST_F(ToolChecksTest, RawDevicesArePreparedThroughTheGate) {
    config->writers.count = 1;
    config->writers[0].rawDevice = path("dev/sr0");

    set("simulation", "on");
    EXPECT_EQ(failure([&] { checks.checkRawDevices(); }).first, "<no exception>");

    set("simulation", "off");
    EXPECT_EQ(failure([&] { checks.checkRawDevices(); }).first,
              "The raw device " + path("dev/sr0") + " does not exist!");
    // The missing node has to be refused before any call to the gate.
    EXPECT_TRUE(rootGate.calls().empty());

    node("sr0");
    config->writers[0].rawDevice = path("dev/sr0/");
    EXPECT_EQ(failure([&] { checks.checkRawDevices(); }).first, "<no exception>");
    // The whole call list is compared, so there is exactly one call, and the trailing slash of
    // rawDevice must not reach the dev= argument.
    EXPECT_EQ(rootGate.calls(), (Strings{"-prepareDevice dev=" + path("dev/sr0") +
                                         " uid=" + std::to_string(config->userId)}));
}

TEST_F(ToolChecksTest, ANodeTheDaemonCannotUseIsReportedWithAHint) {
    config->writers.count = 1;
    // The local variable hides the fixture's method of the same name, hence this->.
    const std::string node = this->node("sr0");
    config->writers[0].rawDevice = node;
    // Mode 0400 leaves the owner reading but not writing, which is enough for the node to be
    // refused.
    ASSERT_EQ(chmod(node.c_str(), 0400), 0);
    // Root gets past permission bits, so the check has to run unprivileged. Message and page come
    // back joined by "|" as one string and are compared outside.
    std::string seen = testsupport::runUnprivileged(
        [&] {
            auto [message, page] = failure([&] { checks.checkRawDevices(); });
            return message + "|" + page;
        },
        {dir.path(), path("dev")});
    EXPECT_EQ(seen, "Cannot read and/or write the raw device " + node + "!|" +
                        "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" "
                        "width=\"100%\"><tr><td><pre>$ chown " +
                        config->userName.str() + " " + node + "\n$ chmod u+rw " + node +
                        "</pre></td></tr></table>");
}

// Unlike checkRawDevices, prepareDevice raises nothing for a missing node; it takes the writer's
// index and returns.
TEST_F(ToolChecksTest, PrepareDeviceLeavesAMissingOrUsableNodeAlone) {
    config->writers.count = 1;
    config->writers[0].rawDevice = path("dev/sr0");
    checks.prepareDevice(0);  // missing: only logged
    EXPECT_TRUE(rootGate.calls().empty());
    node("sr0");
    checks.prepareDevice(0);  // usable: nothing to do
    EXPECT_TRUE(rootGate.calls().empty());
}

// The lambda returns the number of gate calls after each prepareDevice. The first adds one and the
// second, in simulation, adds none, giving "1,1"; a call in simulation would give "1,2".
TEST_F(ToolChecksTest, PrepareDeviceAsksTheGateForANodeTheDaemonLost) {
    config->writers.count = 1;
    config->writers[0].rawDevice = node("sr0");
    ASSERT_EQ(chmod(path("dev/sr0").c_str(), 0400), 0);
    std::string seen = testsupport::runUnprivileged(
        [&] {
            checks.prepareDevice(0);
            std::string counts = std::to_string(rootGate.calls().size());
            // In simulation the gate is left alone.
            set("simulation", "on");
            checks.prepareDevice(0);
            return counts + "," + std::to_string(rootGate.calls().size());
        },
        {dir.path(), path("dev"), path("bin"), path("bin/DvlrootGate.answers")});
    EXPECT_EQ(seen, "1,1");
}

}  // namespace
}  // namespace discoverytest
