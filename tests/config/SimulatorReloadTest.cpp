// Reloads against the drive simulator, in simulation mode (the "-dummy"
// programs) and in normal mode (the internal copies pointed at the
// simulator), so both tool-path branches run. The real DvlrootGate of the
// build serves the gate calls.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "DiscoveryTesting.h"
#include "config/ProcessIdentity.h"

namespace discoverytest {
namespace {

// Decides which cdrecord item SetUp() points at the logging script, and whether the simulation is
// switched on.
enum class Mode { Simulation, Normal };
// The simulated cdrecord speaks as cdrtools' cdrecord or as Debian's wodim
// (which also answers to the cdrecord name there).
enum class Profile { Cdrtools, Wodim };
// One parameter set; the list at the end combines both modes with both profiles.
struct Setup {
    Mode mode;
    Profile profile;
};

std::string simulator(const std::string& name) {
    return testsupport::binPath("sim/" + name);
}

bool installed(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// The drives are created by a separate control program and live in the "sim" directory of the
// test's own tree. A test therefore creates its drives first and reloads afterwards, and the
// simulated tools find them through the environment.
class SimulatorReloadTest : public DiscoveryTest, public ::testing::WithParamInterface<Setup> {
public:
    // The environment is set in the test process, so the tools started by the reload inherit it.
    SimulatorReloadTest() {
        environment.set("DRAVNEL_SIM_DIR", path("sim"));
        environment.set("DRAVNEL_SIM_SPEED", "0");
        mkdir(path("sim").c_str(), 0755);
    }

    // Skipping here rather than in the constructor keeps the test body from running without its
    // programs.
    void SetUp() override {
        if (!installed(simulator("drivesimctl")))
            GTEST_SKIP() << "the drive simulator is not built";
        if (!installed(testsupport::binPath("DvlrootGate")))
            GTEST_SKIP() << "DvlrootGate is not built";
        testsupport::writeFile(path("accounts"), "");
        wodim = GetParam().profile == Profile::Wodim;
        // The profile has to be chosen before a reload, since it decides how the simulated
        // cdrecord introduces itself.
        auto profile = testsupport::runProgram(
            {simulator("drivesimctl"), "profile", wodim ? "wodim" : "cdrtools"}, "",
            {{"DRAVNEL_SIM_DIR", path("sim")}});
        ASSERT_EQ(profile.status, 0) << profile.out << profile.err;
        // cdrecord runs through a script that notes its calls, then becomes
        // the simulator under the name it chose.
        const bool simulating = GetParam().mode == Mode::Simulation;
        cdrecordName = simulating ? "cdrecord-dummy" : "cdrecord";
        const std::string wrapper = path(simulating ? "bin/cdrecord-dummy" : "tools/cdrecord");
        // "$*" puts one call on one line of the log, while "$@" hands the arguments on unchanged.
        // Because of exec, the output and exit status are those of the simulator.
        testsupport::writeFile(wrapper,
                               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + path("cdrecord.calls") +
                                   "'\nexec '" + simulator(cdrecordName) + "' \"$@\"\n",
                               0755);
        // Only the cdrecord item of the mode under test is set, and the other items cover both
        // modes.
        items = {{"simulation", simulating ? "on" : "off"},
                 {simulating ? "cdrecordSimulationPath" : "cdrecordInternalPath", wrapper},
                 {"mkisofsInternalPath", simulator("mkisofs")},
                 {"growisofsPath", simulator("growisofs")},
                 {"growisofsSimulationPath", simulator("growisofs-dummy")},
                 {"dvd+rw-formatPath", simulator("dvd+rw-format")},
                 {"dvd+rw-formatSimulationPath", simulator("dvd+rw-format-dummy")},
                 {"dvd+rw-mediainfoPath", simulator("dvd+rw-mediainfo")},
                 {"setSchedulerPath", simulator("setScheduler")},
                 {"verifyPath", simulator("Dvlverify-dummy")},
                 {"verifySimulationPath", simulator("Dvlverify-dummy")},
                 {"audioCDSupport", "off"},
                 {"rootGatePath", testsupport::binPath("DvlrootGate")}};
        // wodim's version line says "dvd": it is taken only as a patched build.
        if (wodim)
            items["tryPatchedCdrecord"] = "on";
    }

    // A simulated drive whose device node is the next /dev/srN of the tree.
    void drive(const std::string& name, const std::string& address, const std::string& vendor,
               const std::string& model, const std::string& writes = "") {
        std::vector<std::string> args = {simulator("drivesimctl"),
                                         "create",
                                         name,
                                         "--dev",
                                         address,
                                         "--vendor",
                                         vendor,
                                         "--model",
                                         model,
                                         "--node",
                                         path("dev/" + name)};
        // Without a list the option is left out, and the simulator decides what the drive can
        // write.
        if (!writes.empty()) {
            args.push_back("--writes");
            args.push_back(writes);
        }
        auto result = testsupport::runProgram(args, "", {{"DRAVNEL_SIM_DIR", path("sim")}});
        // A failed assertion returns from this helper, which is why it has no return value.
        ASSERT_EQ(result.status, 0) << result.out << result.err;
    }

    // Writes the files for a daemon that runs as root (pretended when the
    // tests do not, see `root`: no program of the tree is set-user-id) and
    // reloads.
    void reload(const std::string& extraLines = "") {
        // Every call writes both files anew and builds a new Config. `extraLines` follow the items
        // as they stand, so each needs its own line end, and they do not carry over to the next
        // call.
        std::string text;
        for (const auto& [item, value] : items)
            text += item + "=" + value + "\n";
        testsupport::writeFile(path("config"), text + extraLines);
        testsupport::writeFile(path("config-root"), "user " + Config::userNameOf(0).str() +
                                                        "\ngroup " + Config::groupNameOf(0).str() +
                                                        "\n");
        config = std::make_unique<Config>("");
        config->loadFiles();
        config->reload();
    }
    std::string errorText() const {
        std::lock_guard<std::mutex> guard(config->errorLock);
        return config->errorText.str();
    }
    // Counts how often "-scanbus" stands in the call log. The script creates that file with its
    // first call, so a missing file means that cdrecord has not run at all.
    int busScans() const {
        if (!testsupport::fileExists(path("cdrecord.calls")))
            return 0;
        std::string calls = testsupport::readFile(path("cdrecord.calls"));
        int scans = 0;
        // Stepping one character past a match is enough to find the next one and not the same one
        // again.
        for (size_t at = 0; (at = calls.find("-scanbus", at)) != std::string::npos; ++at)
            ++scans;
        return scans;
    }

    std::map<std::string, std::string> items;
    std::string cdrecordName;
    bool wodim = false;
    // As a member it covers SetUp() and the whole test, and ends with the fixture.
    ProcessIdentity::Override root{0, 0};
};

TEST_P(SimulatorReloadTest, TwoDrivesOfOneModelGetKeysOneAndTwo) {
    drive("sr0", "0,0,0", "PLEXTOR", "DVDR   PX-760A");
    // The second drive is limited to CD media, so that the two drives can be told apart by their
    // media although their models are equal.
    drive("sr1", "0,1,0", "PLEXTOR", "DVDR   PX-760A", "CD-R,CD-RW");
    reload();
    ASSERT_EQ(errorText(), "");
    EXPECT_EQ(config->errorLevel, 0);
    // Blanks are dropped from the key: "DVDR   PX-760A" becomes "DVDRPX-760A" behind the vendor.
    // The number then separates the equal models.
    EXPECT_EQ(keys(), (std::vector<std::string>{"device.PLEXTORDVDRPX-760A-1",
                                                "device.PLEXTORDVDRPX-760A-2"}));
    EXPECT_EQ(config->writers[0].rawDevice.str(), path("dev/sr0"));
    EXPECT_EQ(config->writers[1].rawDevice.str(), path("dev/sr1"));
    EXPECT_NE(config->writers[0].media.str().find("DVD-R"), std::string::npos);
    // Not even a part of the text may say DVD, as this drive was created with CD-R and CD-RW
    // alone.
    EXPECT_EQ(config->writers[1].media.str().find("DVD"), std::string::npos);
    EXPECT_NE(config->cdrecordVersion.str(), "cdrecord");
    EXPECT_NE(config->mkisofsVersion.str(), "mkisofs");
    EXPECT_FALSE(config->dvdToolsVersion.str().empty());
}

TEST_P(SimulatorReloadTest, PrioritiesOneOneTwoSortAsCBA) {
    drive("sr0", "0,0,0", "SIM", "DRIVE A");
    drive("sr1", "0,1,0", "SIM", "DRIVE B");
    drive("sr2", "0,2,0", "SIM", "DRIVE C");
    // C gets priority 2 while A and B keep theirs. The higher priority comes first, and the equal
    // ones appear in reverse order of creation, which gives C, B, A.
    reload("device.SIMDRIVEC-1.priority=2\n");
    ASSERT_EQ(errorText(), "");
    EXPECT_EQ(keys(), (std::vector<std::string>{"device.SIMDRIVEC-1", "device.SIMDRIVEB-1",
                                                "device.SIMDRIVEA-1"}));
}

TEST_P(SimulatorReloadTest, APriorityOfZeroLeavesNoMedia) {
    drive("sr0", "0,0,0", "SIM", "DRIVE A");
    reload("device.SIMDRIVEA-1.priority=0\n");
    ASSERT_EQ(errorText(), "");
    // Priority 0 does not remove the drive from the list; it stays with "-" as its media and a
    // CD-R speed of 0.
    ASSERT_EQ(config->writers.count, 1);
    EXPECT_EQ(config->writers[0].media.str(), "-");
    EXPECT_EQ(config->writers[0].speedCDR, 0);
}

TEST_P(SimulatorReloadTest, AnExplicitDeviceListRunsNoBusScan) {
    drive("sr0", "0,0,0", "SIM", "DRIVE A");
    drive("sr1", "0,1,0", "SIM", "DRIVE B");
    // An entry is the address with the device node in parentheses. Drive A exists too but is not
    // listed, so it must not appear among the writers.
    reload("devices=0,1,0(" + path("dev/sr1") + ")\n");
    ASSERT_EQ(errorText(), "");
    // The log may hold other calls, such as those for the version; just the scan must be missing.
    EXPECT_EQ(busScans(), 0);
    ASSERT_EQ(config->writers.count, 1);
    EXPECT_EQ(config->writers[0].devArg.str(), "0,1,0");
    EXPECT_EQ(config->writers[0].rawDevice.str(), path("dev/sr1"));
    EXPECT_EQ(config->writers[0].name.str().find("SIM DRIVE B"), 0u);  // the inquiry's name
}

TEST_P(SimulatorReloadTest, AMissingSpoolDirectoryIsRecorded) {
    drive("sr0", "0,0,0", "SIM", "DRIVE A");
    rmdir(path("spool").c_str());
    reload();
    EXPECT_EQ(errorText(), "spoolDir " + path("spool") + " does not exist");
    EXPECT_EQ(config->errorLevel, 100);
    mkdir(path("spool").c_str(), 0755);
    // Reloads the same Config directly, since the helper would build a new one and could not show
    // that the recorded error is cleared.
    config->reload();
    EXPECT_EQ(errorText(), "");
}

TEST_P(SimulatorReloadTest, WodimIsRefusedUnlessPatchedBuildsAreTried) {
    drive("sr0", "0,0,0", "SIM", "DRIVE A");
    const std::string wodimTool = simulator("wodim");
    // Names wodim directly in place of the logging script, so the result does not depend on the
    // profile.
    items[GetParam().mode == Mode::Simulation ? "cdrecordSimulationPath" : "cdrecordInternalPath"] =
        wodimTool;
    // SetUp() adds this item for the wodim profile, and the first reload has to run without it in
    // all four setups.
    items.erase("tryPatchedCdrecord");
    reload();
    EXPECT_EQ(errorText(), "no original cdrecord");
    // Passed as an extra line, so the item is back for this reload although `items` no longer
    // holds it.
    reload("tryPatchedCdrecord=on\n");
    EXPECT_EQ(errorText(), "");
    ASSERT_EQ(config->writers.count, 1);
    EXPECT_EQ(config->writers[0].name.str().find("SIM DRIVE A"), 0u);
}

TEST_P(SimulatorReloadTest, RealToolsBesideTheSimulatedDrives) {
    for (const char* tool : {"/usr/bin/genisoimage", "/usr/bin/growisofs", "/usr/bin/mpg123",
                             "/usr/bin/ogg123", "/usr/bin/sox"}) {
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed";
    }
    drive("sr0", "0,0,0", "SIM", "DRIVE A");
    items["mkisofsInternalPath"] = "/usr/bin/genisoimage";
    items["growisofsPath"] = "/usr/bin/growisofs";
    items["growisofsSimulationPath"] = "/usr/bin/growisofs";
    // SetUp() switches this off for the other tests; here it is turned on for the real sox.
    items["audioCDSupport"] = "on";
    items["MP3decoding"] = "on";
    items["oggDecoding"] = "on";
    items["mpg123Path"] = "/usr/bin/mpg123";
    items["ogg123Path"] = "/usr/bin/ogg123";
    items["soxPath"] = "/usr/bin/sox";
    reload();
    ASSERT_EQ(errorText(), "");
    // True only if the version starts with this name, which shows that the real program answered
    // and not the simulated mkisofs.
    EXPECT_EQ(config->mkisofsVersion.str().rfind("genisoimage ", 0), 0u);
    for (const String* version : {&config->dvdToolsVersion, &config->mpg123Version,
                                  &config->ogg123Version, &config->soxVersion})
        EXPECT_FALSE(version->str().empty());
}

INSTANTIATE_TEST_SUITE_P(BothToolPathsAndProfiles, SimulatorReloadTest,
                         ::testing::Values(Setup{Mode::Simulation, Profile::Cdrtools},
                                           Setup{Mode::Normal, Profile::Cdrtools},
                                           Setup{Mode::Simulation, Profile::Wodim},
                                           Setup{Mode::Normal, Profile::Wodim}),
                         [](const ::testing::TestParamInfo<Setup>& info) {
                             // Mode and profile are joined to a name such as "NormalWodim", which
                             // is different for each of the four setups, as the framework
                             // requires.
                             return std::string(info.param.mode == Mode::Simulation ? "Simulation"
                                                                                    : "Normal") +
                                    (info.param.profile == Profile::Wodim ? "Wodim" : "Cdrtools");
                         });

}  // namespace
}  // namespace discoverytest
