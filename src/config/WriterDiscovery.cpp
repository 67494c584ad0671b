/*
 * Builds the table of CD and DVD writers from cdrecord's output, the IDE survey and the
 * configuration. Drives come either from bus scans or from the configured device list, and both
 * ways end in registerDrive, which fills one record and adds missing configuration items. The
 * passes share the member `table`, so a later pass sees what an earlier one registered. Sorting by
 * priority comes after all registration, and image files are numbered only after that.
 */
#include "config/WriterDiscovery.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "config/CdrecordOutput.h"
#include "config/Config.h"
#include "config/RootGate.h"
#include "config/ToolRunner.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Log.h"

namespace {

// The one shared instance, created on first use. It is handed out by reference so that
// SystemFilesOverride can replace its contents in place.
WriterDiscovery::SystemFiles& currentFiles() {
    static WriterDiscovery::SystemFiles files;
    return files;
}

// The text of a small file; nothing when it cannot be read.
std::optional<std::string> contentsOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    // An empty file yields an empty string, not nullopt: inserting no characters only sets the
    // fail state of `text`, which str() ignores.
    text << file.rdbuf();
    return text.str();
}

// The speed field of a record for each medium of kDeviceMedia, in that order.
int WriterInfo::*const kSpeedFields[WriterDiscovery::kMediaCount] = {
    &WriterInfo::speedCD,         &WriterInfo::speedCDR,       &WriterInfo::speedCDRW,
    &WriterInfo::speedDVD,        &WriterInfo::speedDVDR,      &WriterInfo::speedDVDRW,
    &WriterInfo::speedDVDplusR,   &WriterInfo::speedDVDplusRW, &WriterInfo::speedDVDRAM,
    &WriterInfo::speedDVDplusRDL,
};

// The media list shown for a drive, in this order, with their speed fields.
const std::pair<const char*, int WriterInfo::*> kWrittenMedia[] = {
    {"CD-R", &WriterInfo::speedCDR},       {"CD-RW", &WriterInfo::speedCDRW},
    {"DVD-R", &WriterInfo::speedDVDR},     {"DVD-RW", &WriterInfo::speedDVDRW},
    {"DVD+R", &WriterInfo::speedDVDplusR}, {"DVD+RW", &WriterInfo::speedDVDplusRW},
    {"DVD-RAM", &WriterInfo::speedDVDRAM}, {"DVD+R DL", &WriterInfo::speedDVDplusRDL},
};

}  // namespace

// These are the suffixes of the configuration items, as in "device.<model>-1.CD-R". The order must
// match kSpeedFields, because registerDrive walks both arrays with the same index.
const char* const WriterDiscovery::kDeviceMedia[kMediaCount] = {
    "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL",
};

const WriterDiscovery::SystemFiles& WriterDiscovery::systemFiles() {
    return currentFiles();
}

// Keeps a copy of the current paths until destruction. Nested overrides must end in reverse order,
// or an outer one's paths come back too late.
WriterDiscovery::SystemFilesOverride::SystemFilesOverride(SystemFiles files)
    : saved(currentFiles()) {
    currentFiles() = std::move(files);
}

WriterDiscovery::SystemFilesOverride::~SystemFilesOverride() {
    currentFiles() = saved;
}

WriterDiscovery::WriterDiscovery(Config& config) : config(config) {}

// An empty prefix gives a plain "cdrecord -scanbus"; "ATAPI" gives "cdrecord dev=ATAPI -scanbus".
std::unique_ptr<Process> WriterDiscovery::scanbusCommand(const std::string& prefix) const {
    auto process = std::make_unique<Process>(config.toolPath("cdrecord").cstr());
    if (!prefix.empty())
        process->addArg("dev=%s", prefix.c_str());
    process->addArg("-scanbus");
    return process;
}

std::unique_ptr<Process> WriterDiscovery::inquiryCommand(const std::string& devArg) const {
    auto process = std::make_unique<Process>(config.toolPath("cdrecord").cstr());
    process->addArg("dev=%s", devArg.c_str());
    process->addArg("-inq");
    return process;
}

std::unique_ptr<Process> WriterDiscovery::capabilitiesCommand(const std::string& devArg) const {
    auto process = std::make_unique<Process>(config.toolPath("cdrecord").cstr());
    process->addArg("dev=%s", devArg.c_str());
    process->addArg("-prcap");
    return process;
}

WriterTable WriterDiscovery::discoverWriters() {
    Log& log = Log::instance();
    table = WriterTable();
    // The floor for registerDrive, which only ever raises this value.
    table.maxSpeed = 1;
    kernelParameters.clear();

    int ideDrives = 0;
    surveyIde(true, [&](const std::string& path, const std::string& driver) {
        ++ideDrives;
        RootGate::IdeDevice device{path, "cdrom", driver};
        if (!kernelParameters.empty())
            kernelParameters += ' ';
        kernelParameters += device.kernelParameter();
        log.logf(3, "%s: %s", path.c_str(), driver.c_str());
    });

    bool scanFailed = false;
    const std::string devices = config.getActiveValue("devices").str();
    // "auto" anywhere in the setting selects scanning, and other entries beside it are then not
    // read.
    if (devices.find("auto") != std::string::npos) {
        scanFailed = scanPass("") != 0;
        if (ideDrives > 0) {
            // With IDE drives present the first pass may fail without harm; the result of the
            // ATAPI pass alone decides. If the first returns 1 and the second 0, scanFailed ends
            // up false.
            scanFailed = false;
            // Records from this index on belong to the ATAPI pass, as registerDrive appends at the
            // end. This holds only until sortByPriority runs.
            const int firstAtapi = table.count;
            scanFailed = scanPass("ATAPI") != 0;
            if (config.getActiveBoolean("ATAPIRawDeviceSupport")) {
                // Drives of the ATAPI pass are addressed by their IDE device
                // node, paired with the survey in order.
                int next = firstAtapi;
                surveyIde(false, [&](const std::string& path, const std::string&) {
                    if (next >= table.count)
                        return;
                    // Replacing devArg must wait until the pass is over, because registerDrive
                    // recognises ATAPI records by the start of their devArg.
                    table[next].devArg = path;
                    table[next].rawDevice = path;
                    ++next;
                    log.logf(3, "ATAPI: %s", path.c_str());
                });
            }
        }
    } else {
        // scanFailed stays false here: a failing inquiry throws by itself, and an empty list is
        // caught by the count below.
        readDeviceList(devices);
    }

    sortByPriority();
    log.logf(2, "writers = %d", table.count);

    if (scanFailed || table.count == 0) {
        String help =
            kernelParameters.empty()
                ? String(
                      "Install a CD- or DVD-writer or try the "
                      "<a href=\"/config/general.html\">simulation mode</h3></a>!")
                : String("Add \"" + kernelParameters + "\" to your kernel boot parameters!");
        throw new Exception(String::tmp.append(scanFailed ? "Error running \"cdrecord -scanbus\""
                                                          : "Cannot autodetect a writer."),
                            String::tmp.append(help));
    }

    const std::string spoolDir = config.getActiveValue("spoolDir").str();
    for (int i = 0; i < table.count; ++i) {
        WriterInfo& writer = table[i];
        // A listed entry without a node, such as "0,1,0" alone, gets this far with an empty
        // rawDevice.
        if (writer.rawDevice.length() == 0)
            throw new Exception(String::tmp.append("Cannot find writer ")->append(writer.devArg));
        // The number is the position after sorting, so cdimage0.iso goes with the writer of
        // highest priority.
        writer.imageFile = Config::joinPath(spoolDir, "cdimage" + std::to_string(i) + ".iso");
        log.logf(2, "writer = [%s], writerRawDevice = [%s]", writer.devArg.cstr(),
                 writer.rawDevice.cstr());
    }
    return table;
}

void WriterDiscovery::surveyIde(
    bool logLines,
    const std::function<void(const std::string& path, const std::string& driver)>& onDrive) {
    auto gate = RootGate::listIdeDevices(config.getActiveValue("rootGatePath").str());
    // The gate's result is not looked at: a gate that fails without printing drive lines counts as
    // a system without IDE drives.
    ToolRunner::run(*gate, [&](const char* line) {
        if (logLines)
            Log::instance().log(5, line);
        auto device = RootGate::parseIdeLine(line);
        if (device && device->isIdeCdrom())
            onDrive(device->path, device->driver);
    });
}

// Returns cdrecord's own result, not the number of drives. `accepted` counts the drives
// registerDrive took in this pass and picks the node for the next one, starting at 0; a refused
// drive does not advance it.
int WriterDiscovery::scanPass(const std::string& prefix) {
    auto cdrecord = scanbusCommand(prefix);
    int accepted = 0;
    bool ended = false;
    return ToolRunner::run(*cdrecord, [&](const char* line) {
        // After the end of the pass the rest is only read, so cdrecord can finish.
        if (ended)
            return;
        CdrecordOutput::ScanLine scan = CdrecordOutput::parseScanLine(line, prefix);
        if (scan.kind == CdrecordOutput::ScanLine::EndOfPass) {
            ended = true;
            return;
        }
        if (scan.kind == CdrecordOutput::ScanLine::Other)
            return;
        Log::instance().log(3, line);
        if (scan.kind != CdrecordOutput::ScanLine::Drive)
            return;
        if (registerDrive(scan.devArg, deviceNode(prefix, accepted), line))
            ++accepted;
    });
}

std::string WriterDiscovery::deviceNode(const std::string& prefix, int accepted) {
    const SystemFiles& files = systemFiles();
    // Picks the drive numbered `accepted`, from 0, among the IDE drives whose media file starts
    // with "cdrom". With hdb and hdd as CD drives and accepted = 1, hdb only raises `cdroms` to 1
    // and hdd is returned. The count must come last in the condition, so that hard disks are not
    // counted. If there are too few, the SCSI names below apply.
    if (prefix == "ATAPI") {
        int cdroms = 0;
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            auto media = contentsOf(files.ideDir + "/hd" + letter + "/media");
            if (media && media->compare(0, 5, "cdrom") == 0 && cdroms++ == accepted)
                return files.deviceDir + "/hd" + letter;
        }
    }
    const std::string scd = files.deviceDir + "/scd" + std::to_string(accepted);
    const std::string sr = files.deviceDir + "/sr" + std::to_string(accepted);
    // The sr name is used only when it exists and the scd name does not; with neither present the
    // result is still the scd name.
    return !File::exists(scd) && File::exists(sr) ? sr : scd;
}

std::vector<WriterDiscovery::ListedDevice> WriterDiscovery::parseDeviceList(
    const std::string& devices) {
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    auto endsDevArg = [&](char c) { return isSpace(c) || c == ')' || c == '(' || c == ';'; };
    auto endsNode = [&](char c) { return isSpace(c) || c == ';' || c == ')'; };
    std::vector<ListedDevice> listed;
    size_t p = 0;
    const size_t n = devices.size();
    for (;;) {
        // Separators between entries: blanks, ";", the ")" of the last
        // entry, and a lone "," as in "0,1,0(/dev/scd1), 0,2,0(/dev/scd2)".
        while (p < n && (endsDevArg(devices[p]) ||
                         (devices[p] == ',' && (p + 1 == n || endsDevArg(devices[p + 1])))))
            ++p;
        if (p == n)
            break;
        ListedDevice entry;
        while (p < n && !endsDevArg(devices[p]))
            entry.devArg += devices[p++];
        // Parentheses are optional: "0,1,0 (/dev/scd1)" and "0,1,0 /dev/scd1" read alike. Entries
        // without a node therefore need a ";" between them, since in "0,1,0 0,2,0" the second
        // address would be taken as the node of the first.
        while (p < n && isSpace(devices[p]))
            ++p;
        if (p < n && devices[p] == '(')
            ++p;
        while (p < n && !endsNode(devices[p]))
            entry.deviceNode += devices[p++];
        listed.push_back(entry);
    }
    return listed;
}

void WriterDiscovery::readDeviceList(const std::string& devices) {
    // The quote makes the bare inquiry name look like the quoted name in a scan line, the form
    // parseDriveName is also given by scanPass.
    for (const ListedDevice& entry : parseDeviceList(devices))
        registerDrive(entry.devArg, entry.deviceNode, "'" + inquire(entry.devArg));
}

// Returns false, leaving the table as it was, when it is full, when no name can be read from the
// line or when the drive was already found by the first pass. Otherwise the record is appended and
// missing configuration items are created along the way.
bool WriterDiscovery::registerDrive(const std::string& devArg, const std::string& deviceNode,
                                    const std::string& scanLine) {
    Log& log = Log::instance();
    if (table.count >= WriterTable::kMaxWriters) {
        log.logf(1, "More than %d writers: %s is ignored", WriterTable::kMaxWriters,
                 devArg.c_str());
        return false;
    }
    auto drive = CdrecordOutput::parseDriveName(scanLine.c_str());
    if (!drive)
        return false;
    const std::string base = "device." + drive->model;
    log.log(5, base);

    const bool fromAtapiPass = devArg.compare(0, 5, "ATAPI") == 0;
    std::string key;
    // Finds the first free number for this model, so two equal drives become "device.<model>-1"
    // and "device.<model>-2". The key is what ties a drive to its configuration items.
    for (int number = 1;; ++number) {
        key = base + "-" + std::to_string(number);
        int holder = -1;
        for (int i = 0; i < table.count; ++i) {
            if (table[i].key.equals(key.c_str())) {
                holder = i;
                break;
            }
        }
        if (holder < 0)
            break;
        // The same drive, seen by the first pass already.
        if (fromAtapiPass && !table[holder].devArg.startsWith("ATAPI"))
            return false;
    }

    const bool mounted = isMounted(deviceNode);
    ensureItem(key + ".priority", 1);
    if (!mounted) {
        // This has to precede the writerMediaValue calls below, which would create a missing item
        // with 0 instead of 16.
        ensureItem(key + ".CD", 16);
        if (config.getActiveInt((key + ".CD").c_str()) > 0)
            table.cdReaderAvailable = true;
    }
    // Detected speeds become item defaults here, before the speed fields are read from the
    // configuration.
    readCapabilities(devArg, key, drive->name, mounted);

    const int index = table.count;
    WriterInfo& writer = table[index];
    writer = WriterInfo();
    writer.devArg = devArg;
    // The key must be in the record before writerMediaValue is called, which finds the items
    // through table[index].key. The slot does not count as used until table.count is raised
    // further down.
    writer.key = key;
    writer.name = drive->name;
    writer.rawDevice = deviceNode;
    writer.priority = writerMediaValue(index, "priority");
    for (int m = 0; m < kMediaCount; ++m)
        writer.*kSpeedFields[m] = writerMediaValue(index, kDeviceMedia[m]);

    std::string media;
    if (writer.priority > 0) {
        for (const auto& [medium, speed] : kWrittenMedia) {
            if (writer.*speed <= 0)
                continue;
            if (!media.empty())
                media += ", ";
            media += medium;
        }
    }
    writer.media = media.empty() ? "-" : media;

    table.count = index + 1;
    // Read directly and not through mediaValue, so the speed counts even when the drive's priority
    // is below 1.
    const int writeSpeed = config.getActiveInt((key + ".CD-R").c_str());
    if (writeSpeed > table.maxSpeed)
        table.maxSpeed = writeSpeed;
    return true;
}

void WriterDiscovery::readCapabilities(const std::string& devArg, const std::string& key,
                                       const std::string& name, bool mounted) {
    auto cdrecord = capabilitiesCommand(devArg);
    const bool dvdSupport = config.getActiveBoolean("DVDSupport");
    // The result is ignored: if cdrecord reports nothing useful, the items keep the values they
    // had.
    ToolRunner::run(*cdrecord, [&](const char* line) {
        // A mounted drive is busy: its configured values stand.
        if (mounted)
            return;
        for (const auto& [medium, value] :
             CdrecordOutput::capabilityDefaults(line, dvdSupport, name))
            setDefault(key + "." + medium, value);
    });
}

bool WriterDiscovery::isMounted(const std::string& deviceNode) const {
    const std::string& path = systemFiles().mounts;
    auto mounts = contentsOf(path);
    if (!mounts)
        throw new Exception(String::tmp.append("Cannot open ")->append(path));
    // The added blank keeps "/dev/sr1" from matching a line for "/dev/sr10". An empty node is
    // ruled out first, because a search for the blank alone would match nearly any mount line.
    return !deviceNode.empty() && mounts->find(deviceNode + " ") != std::string::npos;
}

void WriterDiscovery::ensureItem(const std::string& name, int value) {
    // An existing item is left untouched, unlike in setDefault.
    if (config.findItem(name.c_str()) < 0)
        config.insertItem(std::make_unique<ConfigItem>(name.c_str(), Integer(value)));
}

void WriterDiscovery::setDefault(const std::string& name, int value) {
    const int index = config.findItem(name.c_str());
    // For an existing item only the default changes; any other value it holds is kept.
    if (index < 0)
        config.insertItem(std::make_unique<ConfigItem>(name.c_str(), Integer(value)));
    else
        config.item(index).defaultValue = Integer(value);
}

int WriterDiscovery::writerMediaValue(int index, const char* medium) {
    return mediaValue(config, table[index].key.str(), medium);
}

// Gives 0 for each medium of a drive whose priority is below 1, which switches the drive off
// without losing its configured speeds. The item is created even then. Asked for "priority"
// itself, it turns -3 into 0.
int WriterDiscovery::mediaValue(Config& config, const std::string& key, const char* medium) {
    const int priority = config.getActiveInt((key + ".priority").c_str());
    const std::string name = key + "." + medium;
    if (config.findItem(name.c_str()) < 0)
        config.insertItem(std::make_unique<ConfigItem>(name.c_str(), Integer(0)));
    if (priority < 1)
        return 0;
    return config.getActiveInt(name.c_str());
}

int WriterDiscovery::activePriority(int index) const {
    return config.getActiveInt((table[index].key.str() + ".priority").c_str());
}

// Highest priority first, by swapping whole records so that each key moves with its drive. Equal
// priorities may change order: A, B, C with 1, 1, 2 become C, B, A, because C changes places with
// A.
void WriterDiscovery::sortByPriority() {
    for (int i = 0; i < table.count; ++i) {
        for (int j = i + 1; j < table.count; ++j) {
            if (activePriority(i) < activePriority(j))
                std::swap(table[i], table[j]);
        }
    }
}

std::string WriterDiscovery::inquire(const std::string& devArg) {
    auto cdrecord = inquiryCommand(devArg);
    std::string name;
    const int result = ToolRunner::run(
        *cdrecord, [&name](const char* line) { CdrecordOutput::addInquiryLine(line, name); });
    // Checked only after all output is read. A tool that cannot be executed gives 128 and so ends
    // here too.
    if (result != 0)
        throw new Exception(
            String::tmp.append("Error running cdrecord dev=")->append(devArg)->append(" -inq"));
    return name;
}

// Works on the caller's table, not on the member. An empty answer keeps the old name, and a failed
// inquiry throws before the record is touched.
void WriterDiscovery::inquireWriter(WriterTable& writers, int index) {
    std::string name = inquire(writers[index].devArg.str());
    if (!name.empty())
        writers[index].name = name;
}
