/*
 * Runs WriterDiscovery against scripted answers of cdrecord and rootGate and against device nodes
 * made for the test, then checks the writers table and the configuration items that result.
 * Answers, nodes and settings have to be in place before discover() runs, which gives back the
 * exception message or "<no exception>". The tests follow the ways to a drive: a plain bus scan, a
 * second scan with dev=ATAPI when IDE drives are present, and a configured device list. The later
 * ones call single steps such as registerDrive, parseDeviceList and deviceNode directly.
 */
#include <gtest/gtest.h>

#include "DiscoveryTesting.h"
#include "config/WriterDiscovery.h"
#include "support/ExceptionCapture.h"

namespace discoverytest {
namespace {

using Strings = std::vector<std::string>;

// Adds a scripted plain bus scan to the shared fixture. The scan with dev=ATAPI is a separate
// command and needs its own answer.
class WriterDiscoveryTest : public DiscoveryTest {
protected:
    // A bus scan of the first pass listing the given scan lines.
    void scan(const std::string& lines, int status = 0) {
        // The given lines need their own line ends, as the closing entry is appended directly.
        // That entry is an empty slot, marked "*", which must not turn up as a drive.
        cdrecord.answer("-scanbus", "scsibus0:\n" + lines + "\t0,7,0\t  7) *\n", status);
    }
};

// An empty device prefix leaves the dev= argument out altogether instead of passing an empty one.
TEST_F(WriterDiscoveryTest, CommandsCarryTheDeviceArgumentFirst) {
    WriterDiscovery discovery(*config);
    const std::string tool = cdrecord.path();
    EXPECT_EQ(discovery.scanbusCommand("")->arguments(), (Strings{tool, "-scanbus"}));
    EXPECT_EQ(discovery.scanbusCommand("ATAPI")->arguments(),
              (Strings{tool, "dev=ATAPI", "-scanbus"}));
    EXPECT_EQ(discovery.inquiryCommand("ATAPI:0,1,0")->arguments(),
              (Strings{tool, "dev=ATAPI:0,1,0", "-inq"}));
    EXPECT_EQ(discovery.capabilitiesCommand("1,0,0")->arguments(),
              (Strings{tool, "dev=1,0,0", "-prcap"}));

    // In simulation mode the simulation program stands in for cdrecord.
    set("simulation", "on");
    set("cdrecordSimulationPath", "/opt/sim/cdrecord-dummy");
    // The same discovery object now gives another program, so the setting is read when the command
    // is built, not at construction.
    EXPECT_EQ(discovery.scanbusCommand("")->arguments().at(0), "/opt/sim/cdrecord-dummy");
}

TEST_F(WriterDiscoveryTest, TwoDrivesOfOneModelGetNumberedKeysAndTheirOwnItems) {
    // Three devices answer the scan, but the one marked Disk must not become a writer.
    scan(scanLine("0,0,0", 0, "PLEXTOR ", "DVDR   PX-760A  ") +
         scanLine("0,1,0", 1, "PLEXTOR ", "DVDR   PX-760A  ") +
         "\t1,0,0\t100) 'ATA     ' 'Hitachi HTS72202' 'DC4O' Disk\n");
    // The two drives differ just in their capabilities: the first can write DVDs, the second
    // cannot. This shows that the values of equal models are not mixed up.
    cdrecord.answer("dev=0,0,0 -prcap", capabilities(true));
    cdrecord.answer("dev=0,1,0 -prcap", capabilities(false));
    const std::string sr0 = node("sr0");
    const std::string sr1 = node("sr1");

    ASSERT_EQ(discover(), "<no exception>");
    // Spaces are removed from vendor and model to form the key, and a number tells equal models
    // apart: "PLEXTOR " and "DVDR   PX-760A  " give PLEXTORDVDRPX-760A, then -1 and -2. The name
    // below keeps its spaces.
    EXPECT_EQ(keys(), (Strings{"device.PLEXTORDVDRPX-760A-1", "device.PLEXTORDVDRPX-760A-2"}));
    EXPECT_EQ(devArgs(), (Strings{"0,0,0", "0,1,0"}));
    const WriterInfo& first = config->writers[0];
    const WriterInfo& second = config->writers[1];
    EXPECT_EQ(first.rawDevice.str(), sr0);  // no scd nodes here: the sr ones
    EXPECT_EQ(second.rawDevice.str(), sr1);
    EXPECT_EQ(first.name.str(), "PLEXTOR  DVDR   PX-760A  ");
    EXPECT_EQ(first.media.str(), "CD-R, CD-RW, DVD-R, DVD-RW");
    EXPECT_EQ(second.media.str(), "CD-R, CD-RW");
    EXPECT_EQ(first.speedCDR, 8);
    EXPECT_EQ(first.speedCDRW, 4);
    EXPECT_EQ(first.speedCD, 16);
    EXPECT_EQ(first.speedDVD, 4);
    EXPECT_EQ(first.speedDVDR, 2);
    EXPECT_EQ(second.speedDVDR, 0);
    EXPECT_EQ(first.speedDVDplusRDL, 0);
    EXPECT_EQ(active("device.PLEXTORDVDRPX-760A-1.DVD-R"), 2);
    EXPECT_EQ(active("device.PLEXTORDVDRPX-760A-2.DVD-R"), 0);
    EXPECT_EQ(active("device.PLEXTORDVDRPX-760A-2.priority"), 1);
    EXPECT_EQ(first.imageFile.str(), path("spool/cdimage0.iso"));
    EXPECT_EQ(second.imageFile.str(), path("spool/cdimage1.iso"));
    EXPECT_TRUE(config->writers.cdReaderAvailable);
    // The highest writing speed counts here; the reading speed of 16 does not.
    EXPECT_EQ(config->writers.maxSpeed, 8);
    EXPECT_EQ(cdrecord.callsOf("-scanbus"), 1);
    EXPECT_EQ(cdrecord.callsOf("dev=ATAPI -scanbus"), 0);  // no IDE drive was counted
}

// The higher priority comes first. B and A both have the default 1, and their order is part of the
// expectation: exchanging A with C gives C, B, A, whereas a stable sort would give C, A, B.
TEST_F(WriterDiscoveryTest, PrioritiesOneOneTwoSortAsCBA) {
    scan(scanLine("0,0,0", 0, "VENDOR", "DRIVE A") + scanLine("0,1,0", 1, "VENDOR", "DRIVE B") +
         scanLine("0,2,0", 2, "VENDOR", "DRIVE C"));
    node("scd0");
    node("scd1");
    node("scd2");
    // The item is set before the drive is known, so the key must be spelled exactly as discovery
    // will build it.
    config->setFromLine(1, "device.VENDORDRIVEC-1.priority", "2");
    config->activate();

    ASSERT_EQ(discover(), "<no exception>");
    EXPECT_EQ(keys(),
              (Strings{"device.VENDORDRIVEC-1", "device.VENDORDRIVEB-1", "device.VENDORDRIVEA-1"}));
    // The node moves with its drive when the table is sorted, unlike the image file, which belongs
    // to the position.
    EXPECT_EQ(config->writers[0].rawDevice.str(), path("dev/scd2"));
    EXPECT_EQ(config->writers[0].priority, 2);
    // The image files follow the sorted order.
    EXPECT_EQ(config->writers[0].imageFile.str(), path("spool/cdimage0.iso"));
}

// Priority 0 switches a drive off without removing it: it stays in the table, with "-" as media
// and speeds of 0.
TEST_F(WriterDiscoveryTest, PriorityZeroKeepsTheDriveWithoutMedia) {
    scan(scanLine("0,0,0", 0, "LG", "CD-RW CED-8083B"));
    cdrecord.answer("dev=0,0,0 -prcap", capabilities(true));
    config->setFromLine(1, "device.LGCD-RWCED-8083B-1.priority", "0");
    config->activate();

    ASSERT_EQ(discover(), "<no exception>");
    ASSERT_EQ(config->writers.count, 1);
    const WriterInfo& writer = config->writers[0];
    EXPECT_EQ(writer.media.str(), "-");
    EXPECT_EQ(writer.priority, 0);
    EXPECT_EQ(writer.speedCDR + writer.speedCDRW + writer.speedCD + writer.speedDVDR, 0);
    // The capabilities still set the defaults of its items.
    EXPECT_EQ(active("device.LGCD-RWCED-8083B-1.CD-R"), 8);
    // The item itself holds 8, as checked above, but the priority of 0 overrides it.
    EXPECT_EQ(config->writerMediaValue(0, "CD-R"), 0);
}

// Discovery changes the default of an item and leaves a configured value alone: CD-R stays at 24
// while its default becomes 8. A configured 0 counts as a value too and takes DVD+RW off the media
// list, although its default is 2.
TEST_F(WriterDiscoveryTest, ConfiguredValuesStayAndOnlyDefaultsFollowTheDrive) {
    scan(scanLine("0,0,0", 0, "_NEC", "DVD+RW ND-1100A"));
    cdrecord.answer("dev=0,0,0 -prcap", capabilities(false));
    config->setFromLine(1, "device._NECDVD+RWND-1100A-1.CD-R", "24");
    config->setFromLine(2, "device._NECDVD+RWND-1100A-1.DVD+RW", "0");
    config->activate();

    ASSERT_EQ(discover(), "<no exception>");
    const std::string key = "device._NECDVD+RWND-1100A-1";
    EXPECT_EQ(active(key + ".CD-R"), 24);
    EXPECT_EQ(defaultOf(key + ".CD-R"), 8);
    EXPECT_EQ(active(key + ".DVD+RW"), 0);
    EXPECT_EQ(defaultOf(key + ".DVD+RW"), 2);
    EXPECT_EQ(active(key + ".DVD+R"), 2);  // the name says DVD+
    EXPECT_EQ(config->writers[0].media.str(), "CD-R, CD-RW, DVD+R");
    // Taken from the configured 24, not from the 8 the drive reports.
    EXPECT_EQ(config->writers.maxSpeed, 24);

    // Without DVD support only the CD media are taken from the drive.
    set("DVDSupport", "off");
    // Replaces the first scan, so the second run on the same configuration finds another drive at
    // index 0.
    scan(scanLine("0,1,0", 1, "PIONEER", "DVD-RW  DVR-111D"));
    cdrecord.answer("dev=0,1,0 -prcap", capabilities(true));
    ASSERT_EQ(discover(), "<no exception>");
    EXPECT_EQ(active("device.PIONEERDVD-RWDVR-111D-1.CD-R"), 8);
    EXPECT_EQ(active("device.PIONEERDVD-RWDVR-111D-1.DVD-R"), 0);
    EXPECT_EQ(config->writers[0].media.str(), "CD-R, CD-RW");
}

TEST_F(WriterDiscoveryTest, AMountedDriveIsNotAskedForItsCapabilities) {
    scan(scanLine("0,0,0", 0, "HL-DT-ST", "DVDRAM GSA-U10N"));
    cdrecord.answer("dev=0,0,0 -prcap", capabilities(true));
    const std::string scd0 = node("scd0");
    // The mount entry has to name the very node that discovery picks for the drive, hence the path
    // returned by node().
    testsupport::writeFile(path("proc/mounts"), scd0 + " /media/cdrom iso9660 ro 0 0\n");

    ASSERT_EQ(discover(), "<no exception>");
    EXPECT_EQ(config->writers[0].media.str(), "-");
    EXPECT_EQ(active("device.HL-DT-STDVDRAMGSA-U10N-1.CD"), 0);  // no reader default either
    EXPECT_FALSE(config->writers.cdReaderAvailable);
    EXPECT_EQ(active("device.HL-DT-STDVDRAMGSA-U10N-1.CD-R"), 0);

    std::remove(path("proc/mounts").c_str());
    // A missing mount list is an error; it is not taken to mean that nothing is mounted.
    EXPECT_EQ(discover(), "Cannot open " + path("proc/mounts"));
}

TEST_F(WriterDiscoveryTest, AtaDevnameEndsTheFirstPassAndTheAtapiPassFindsTheDrive) {
    // The listed cdrom is what causes the second scan; the test of two equal drives above has no
    // IDE drive and runs none.
    rootGate.answer("-listIDEDevices", "/dev/hda disk ide-disk\n/dev/hdc cdrom ide-cdrom\n");
    // A drive follows the devname line here, but the first pass must not take it, or it would be
    // registered as plain 0,0,0.
    cdrecord.answer("-scanbus", "scsidev: 'ATAPI:'\ndevname: 'ATAPI'\n" +
                                    scanLine("0,0,0", 0, "LITE-ON", "LTR-48246S"));
    cdrecord.answer("dev=ATAPI -scanbus", scanLine("0,0,0", 0, "LITE-ON", "LTR-48246S"));
    ideMedia('a', "disk");
    ideMedia('c', "cdrom");
    set("ATAPIRawDeviceSupport", "off");

    ASSERT_EQ(discover(), "<no exception>");
    EXPECT_EQ(devArgs(), (Strings{"ATAPI:0,0,0"}));
    // Found by counting the IDE cdroms in the test's own device tree, where hda is skipped as a
    // disk. With raw devices, further down, the node is "/dev/hdc" exactly as rootGate listed it.
    EXPECT_EQ(config->writers[0].rawDevice.str(), path("dev/hdc"));
    EXPECT_EQ(config->writers[0].key.str(), "device.LITE-ONLTR-48246S-1");

    // With raw ATAPI devices the drive is addressed by the survey's node.
    set("ATAPIRawDeviceSupport", "on");
    ASSERT_EQ(discover(), "<no exception>");
    EXPECT_EQ(devArgs(), (Strings{"/dev/hdc"}));
    EXPECT_EQ(config->writers[0].rawDevice.str(), "/dev/hdc");
}

TEST_F(WriterDiscoveryTest, ADriveFoundByBothPassesIsRegisteredOnce) {
    rootGate.answer("-listIDEDevices", "/dev/hdc cdrom ide-cdrom\n");
    const std::string drive = scanLine("0,0,0", 0, "TOSHIBA", "DVD-ROM SD-R5372");
    scan(drive);
    // The second pass repeats the drive and also shows the same model at 0,1,0. Neither may add a
    // writer, so the plain address of the first pass remains.
    cdrecord.answer("dev=ATAPI -scanbus",
                    drive + scanLine("0,1,0", 1, "TOSHIBA", "DVD-ROM SD-R5372"));
    node("scd0");
    set("ATAPIRawDeviceSupport", "off");

    ASSERT_EQ(discover(), "<no exception>");
    EXPECT_EQ(devArgs(), (Strings{"0,0,0"}));
    // Proves that the second pass took place; otherwise the single entry above would show nothing.
    EXPECT_EQ(cdrecord.callsOf("dev=ATAPI -scanbus"), 1);
}

// Each entry gives the address and, in parentheses, the node. Vendor, model and revision come from
// an inquiry of each drive, as there is no scan line to read them from.
TEST_F(WriterDiscoveryTest, AnExplicitDeviceListRunsNoBusScan) {
    cdrecord.answer("dev=0,1,0 -inq",
                    "Vendor_info    : 'PLEXTOR '\nIdentifikation : 'DVDR   PX-760A  '\n"
                    "Revision       : '1.03'\n");
    cdrecord.answer(
        "dev=ATAPI:0,0,0 -inq",
        "Vendor_info    : 'LG'\nIdentifikation : 'GSA-4163B'\nRevision       : 'A104'\n");
    cdrecord.answer("dev=0,1,0 -prcap", capabilities(true));
    set("devices", "0,1,0(/dev/scd1); ATAPI:0,0,0(/dev/hdc)");

    ASSERT_EQ(discover(), "<no exception>");
    EXPECT_EQ(cdrecord.callsOf("-scanbus"), 0);
    EXPECT_EQ(rootGate.callsOf("-listIDEDevices"), 1);
    EXPECT_EQ(devArgs(), (Strings{"0,1,0", "ATAPI:0,0,0"}));
    EXPECT_EQ(config->writers[0].rawDevice.str(), "/dev/scd1");
    EXPECT_EQ(config->writers[1].rawDevice.str(), "/dev/hdc");
    EXPECT_EQ(config->writers[0].name.str(), "PLEXTOR DVDR   PX-760A 1.03");
    // The inquiry adds the revision to the key, so the same drive is called
    // device.PLEXTORDVDRPX-760A-1 after a bus scan. Items set under one key do not carry over to
    // the other.
    EXPECT_EQ(config->writers[0].key.str(), "device.PLEXTORDVDRPX-760A1.03-1");
    EXPECT_EQ(config->writers[1].key.str(), "device.LGGSA-4163BA104-1");
}

// Commas also occur inside an address, so a comma separates entries just after the closing
// parenthesis: "0,1,0(/dev/scd1), 0,2,0(/dev/scd2)" is two entries. Semicolons and white space
// separate as well, and separators alone give an empty list. An entry without parentheses is kept
// with an empty node; it is discovery that refuses it.
TEST(DeviceList, EntriesAreReadWithTheirSeparators) {
    using Entries = std::vector<std::pair<std::string, std::string>>;
    struct {
        const char* devices;
        Entries entries;
    } cases[] = {
        {"0,1,0(/dev/scd1)", {{"0,1,0", "/dev/scd1"}}},
        {"  0,1,0 (/dev/scd1)\n", {{"0,1,0", "/dev/scd1"}}},
        {"0,1,0(/dev/scd1), 0,2,0(/dev/scd2)", {{"0,1,0", "/dev/scd1"}, {"0,2,0", "/dev/scd2"}}},
        {"0,1,0(/dev/scd1);0,2,0(/dev/scd2)", {{"0,1,0", "/dev/scd1"}, {"0,2,0", "/dev/scd2"}}},
        {"ATAPI:0,0,0(/dev/hdc)\t/dev/sr1(/dev/sr1)",
         {{"ATAPI:0,0,0", "/dev/hdc"}, {"/dev/sr1", "/dev/sr1"}}},
        {"0,1,0", {{"0,1,0", ""}}},
        {"", {}},
        {" ; ", {}},
    };
    for (const auto& c : cases) {
        Entries entries;
        for (const auto& entry : WriterDiscovery::parseDeviceList(c.devices))
            entries.emplace_back(entry.devArg, entry.deviceNode);
        EXPECT_EQ(entries, c.entries) << c.devices;
    }
}

TEST_F(WriterDiscoveryTest, FailuresGiveTheirMessagesAndHints) {
    const std::string simulationHint =
        "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">"
        "simulation mode</h3></a>!";
    // With devices set to "auto" the scan decides; any other text, even an empty one, is taken as
    // a device list. The hint on ide-scsi replaces the simulation hint when IDE cdroms were listed
    // but no writer was found, and it names each of them.
    struct {
        const char* what;
        const char* ideSurvey;
        const char* scan;
        int scanStatus;
        const char* devices;
        std::string message;
        std::string help;
    } cases[] = {
        {"nothing found", "", "scsibus0:\n", 0, "auto", "Cannot autodetect a writer.",
         simulationHint},
        {"scan fails", "", "", 1, "auto", "Error running \"cdrecord -scanbus\"", simulationHint},
        {"IDE drives need ide-scsi", "/dev/hdc cdrom ide-cdrom\n/dev/hdd cdrom ide-cd\n", "", 0,
         "auto", "Cannot autodetect a writer.",
         "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!"},
        {"empty list", "", "", 0, "", "Cannot autodetect a writer.", simulationHint},
        {"entry without node", "", "", 0, "0,1,0", "Cannot find writer 0,1,0", ""},
        {"inquiry fails", "", "", 0, "0,3,0(/dev/scd3)", "Error running cdrecord dev=0,3,0 -inq",
         ""},
    };
    cdrecord.answer("dev=0,3,0 -inq", "", 255);
    for (const auto& c : cases) {
        // Both answers are set anew in every round, so no case sees those of the one before.
        rootGate.answer("-listIDEDevices", c.ideSurvey);
        cdrecord.answer("-scanbus", c.scan, c.scanStatus);
        set("devices", c.devices);
        const auto thrown =
            testsupport::thrownException([&] { WriterDiscovery(*config).discoverWriters(); });
        // Stops here when nothing was thrown, because the next lines dereference the result.
        ASSERT_TRUE(thrown) << c.what << ": no exception";
        EXPECT_EQ(thrown->message, c.message) << c.what;
        EXPECT_EQ(thrown->errorPage, c.help) << c.what;
    }
}

// A drive needs quoted vendor and model fields to get a name; a line without them is refused. The
// address is not checked for duplicates at this level, which lets the loop fill the table with one
// and the same drive.
TEST_F(WriterDiscoveryTest, RegistrationRejectsUnnamedDrivesAndAFullTable) {
    WriterDiscovery discovery(*config);
    EXPECT_FALSE(discovery.registerDrive("0,0,0", "/dev/scd0", "0,0,0 0) Removable CD-ROM"));
    EXPECT_TRUE(discovery.registerDrive("0,0,0", "/dev/scd0", "'A' 'B' 'C'"));
    EXPECT_EQ(discovery.writers().count, 1);
    // Starts at 1, since one drive is already registered; the table is exactly full afterwards.
    for (int i = 1; i < Config::kMaxWriters; ++i)
        ASSERT_TRUE(discovery.registerDrive("0,0,0", "/dev/scd0", "'A' 'B' 'C'")) << i;
    EXPECT_FALSE(discovery.registerDrive("0,1,0", "/dev/scd1", "'D' 'E' 'F'"));
    EXPECT_EQ(discovery.writers().count, Config::kMaxWriters);
    // A refused drive must leave no items behind in the configuration.
    EXPECT_EQ(config->findItem("device.DE-1.priority"), -1);
}

TEST_F(WriterDiscoveryTest, MediaValuesNeedAPriorityAndCreateMissingItems) {
    WriterDiscovery discovery(*config);
    ASSERT_TRUE(discovery.registerDrive("0,0,0", "/dev/scd0", "'A' 'B' 'C'"));
    // registerDrive fills the table inside the discovery object, while writerMediaValue reads the
    // one in the configuration, so it has to be handed over first.
    config->writers = discovery.writers();
    // Registration leaves an item for every medium, the undetectable DVD+R DL too.
    for (const char* medium : WriterDiscovery::kDeviceMedia)
        EXPECT_EQ(active(std::string("device.AB-1.") + medium),
                  medium == std::string("CD") ? 16 : 0)
            << medium;
    config->setFromLine(1, "device.AB-1.CD-R", "12");
    config->activate();
    EXPECT_EQ(config->writerMediaValue(0, "CD-R"), 12);

    const int before = config->itemCount();
    EXPECT_EQ(config->writerMediaValue(0, "BD-R"), 0);
    // Asking for a medium without an item creates exactly one, with the value 0.
    EXPECT_EQ(config->itemCount(), before + 1);
    EXPECT_EQ(active("device.AB-1.BD-R"), 0);

    // This slot was never registered, so no priority item exists for its key. Unlike a medium, a
    // missing priority is not created but reported as an exception.
    config->writers[1].key = "device.unknown-1";
    EXPECT_EQ(thrownMessage([&] { config->writerMediaValue(1, "CD-R"); }),
              "device.unknown-1.priority does not exist");
}

TEST_F(WriterDiscoveryTest, InquiryNamesReplaceScanNames) {
    scan(scanLine("0,0,0", 0, "HL-DT-ST", "DVDRAM GSA-U10N", "1.05"));
    cdrecord.answer("dev=0,0,0 -inq",
                    "Device type    : Removable CD-ROM\nVendor_info    : 'HL-DT-ST'\n"
                    "Identifikation : 'DVDRAM GSA-U10N '\nRevision       : '1.05'\n");
    ASSERT_EQ(discover(), "<no exception>");
    WriterDiscovery discovery(*config);
    // Updates the given table in place. The new name gains the revision and loses the trailing
    // space of the model field.
    discovery.inquireWriter(config->writers, 0);
    EXPECT_EQ(config->writers[0].name.str(), "HL-DT-ST DVDRAM GSA-U10N 1.05");

    // An inquiry without name lines keeps the name.
    cdrecord.answer("dev=0,0,0 -inq", "Device type    : Removable CD-ROM\n");
    discovery.inquireWriter(config->writers, 0);
    EXPECT_EQ(config->writers[0].name.str(), "HL-DT-ST DVDRAM GSA-U10N 1.05");
}

// For an empty prefix scd is preferred, sr is used if it alone exists, and scd is also the answer
// when neither does. The nodes are created step by step, so the order of the checks matters.
TEST_F(WriterDiscoveryTest, DeviceNodesFollowTheKernelsNaming) {
    EXPECT_EQ(WriterDiscovery::deviceNode("", 0), path("dev/scd0"));  // neither exists
    node("sr0");
    EXPECT_EQ(WriterDiscovery::deviceNode("", 0), path("dev/sr0"));
    node("scd0");
    EXPECT_EQ(WriterDiscovery::deviceNode("", 0), path("dev/scd0"));
    ideMedia('a', "disk");
    ideMedia('b', "cdrom");
    ideMedia('d', "cdrom");
    // With ATAPI the index counts IDE cdroms, not letters: hda is a disk, so 0 is hdb and 1 is
    // hdd. Index 2 has no cdrom left and falls back to the scd name.
    EXPECT_EQ(WriterDiscovery::deviceNode("ATAPI", 0), path("dev/hdb"));
    EXPECT_EQ(WriterDiscovery::deviceNode("ATAPI", 1), path("dev/hdd"));
    EXPECT_EQ(WriterDiscovery::deviceNode("ATAPI", 2), path("dev/scd2"));
}

}  // namespace
}  // namespace discoverytest
