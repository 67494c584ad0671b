// Finds the CD and DVD drives at each reload and builds the writer table: the IDE survey through
// DvlrootGate, cdrecord's bus scans (or the administrator's explicit device list), one stable key
// per drive, the device items with their defaults from the drive's capabilities, and the order by
// priority.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/WriterInfo.h"
#include "foundation/Process.h"

class Config;

class WriterDiscovery {
public:
    // Where the kernel's view of the drives is read. Tests point these at a
    // private tree.
    struct SystemFiles {
        std::string ideDir = "/proc/ide";     // hdX/media per IDE device
        std::string mounts = "/proc/mounts";  // mounted file systems
        std::string deviceDir = "/dev";       // scdN, srN, hdX
    };
    static const SystemFiles& systemFiles();
    // Replaces the files for its lifetime (tests only; not thread-safe).
    class SystemFilesOverride {
    public:
        explicit SystemFilesOverride(SystemFiles files);
        ~SystemFilesOverride();
        SystemFilesOverride(const SystemFilesOverride&) = delete;
        SystemFilesOverride& operator=(const SystemFilesOverride&) = delete;

    private:
        SystemFiles saved;
    };

    explicit WriterDiscovery(Config& config);

    // Builds the writer table anew and returns it; the drives' device items
    // are created in the configuration being reloaded. Throws, with a help
    // text, when the bus scan fails, when no drive is found, or when a drive
    // has no device node.
    WriterTable discoverWriters();
    // The drive's name from "cdrecord dev=DEVARG -inq" (vendor, model and
    // revision). Throws "Error running cdrecord dev=DEVARG -inq" when
    // cdrecord fails.
    std::string inquire(const std::string& devArg);
    // Replaces the name of record `index` of `writers` by its inquiry name
    // when there is one.
    void inquireWriter(WriterTable& writers, int index);
    // The active value of the device item "<key>.<medium>" of record
    // `index`, or 0 when the drive's priority is below 1. A missing medium
    // item is created with 0; a missing priority item throws.
    int writerMediaValue(int index, const char* medium);
    // The same for the drive with device item prefix `key`.
    static int mediaValue(Config& config, const std::string& key, const char* medium);
    // The table being built (tests look at it after registerDrive).
    const WriterTable& writers() const { return table; }

    // Adds a drive to the table under a fresh key; false when it is
    // rejected (no quoted name, already found by the first scan pass, or the
    // table is full). Throws when /proc/mounts cannot be read.
    bool registerDrive(const std::string& devArg, const std::string& deviceNode,
                       const std::string& scanLine);
    // One entry of an explicit `devices` list such as
    // "0,1,0(/dev/scd1); ATAPI:0,0,0(/dev/hdc)": the device argument and the
    // node in brackets (empty when the entry has none).
    struct ListedDevice {
        std::string devArg;
        std::string deviceNode;
    };
    static std::vector<ListedDevice> parseDeviceList(const std::string& devices);
    // The device node of the drive accepted as number `accepted` of a scan
    // pass with `prefix`.
    static std::string deviceNode(const std::string& prefix, int accepted);

    // The commands of the discovery, one per job (not started).
    std::unique_ptr<Process> scanbusCommand(const std::string& prefix) const;
    std::unique_ptr<Process> inquiryCommand(const std::string& devArg) const;
    std::unique_ptr<Process> capabilitiesCommand(const std::string& devArg) const;

    // Media in the order the writer table lists them, with their device item names.
    static constexpr int kMediaCount = 10;
    static const char* const kDeviceMedia[kMediaCount];

private:
    // Runs one bus scan pass; returns cdrecord's result.
    int scanPass(const std::string& prefix);
    // Runs the IDE survey; calls `onDrive` for each IDE CD or DVD drive.
    void surveyIde(
        bool logLines,
        const std::function<void(const std::string& path, const std::string& driver)>& onDrive);
    void readDeviceList(const std::string& devices);
    void sortByPriority();
    void readCapabilities(const std::string& devArg, const std::string& key,
                          const std::string& name, bool mounted);
    bool isMounted(const std::string& deviceNode) const;
    void ensureItem(const std::string& name, int value);
    void setDefault(const std::string& name, int value);
    int activePriority(int index) const;

    Config& config;
    WriterTable table;
    std::string kernelParameters;
};
