// One simulated drive: its identity, tray, medium and pending faults, and the
// text form it is kept in (one "key=value" per line, tracks and faults as
// repeated keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace drivesim {

// What the simulator knows about a kind of medium.
struct MediumType {
    const char* name;          // "CD-R", "DVD+RW", "DVD+R DL", ...
    bool dvd;                  // a DVD (2048-byte sectors only, no ATIP)
    bool recordable;           // can be written at all (not CD-ROM/DVD-ROM)
    bool erasable;             // can be blanked or rewritten
    bool overwritable;         // random access: growisofs grows one file system in place
    int64_t capacity;          // default capacity in 2048-byte blocks
    int profile;               // MMC profile number
    int maxWriteSpeed;         // highest writing speed of the medium ("x")
    const char* mountedMedia;  // dvd+rw-mediainfo's "Mounted Media:" text
    const char* manufacturer;  // ATIP manufacturer (CD media)
    int manufacturerIndex;     // ATIP "Manuf. index"
};

// The medium types; nullptr for an unknown name. Accepts "DVD+R_DL" and
// "DVD+RDL" for "DVD+R DL" and ignores case.
const MediumType* findMediumType(const std::string& name);
const std::vector<MediumType>& mediumTypes();

// The tool a program name plays, as faults name it: "cdrecord" (also
// cdrecord-dummy and wodim), "readcd" (also readom), "cdrdao", "growisofs",
// "dvd+rw-format", "dvd+rw-mediainfo" (each also with "-dummy") and
// "Dvlverify" (Dvlverify-dummy); empty for any other name.
std::string toolOf(const std::string& programName);

struct Track {
    int session = 1;
    int64_t start = 0;   // first block
    int64_t length = 0;  // blocks, run-out included
    int runout = 0;      // unreadable blocks at the end (TAO run-out)
    bool audio = false;
    bool mode2 = false;  // CD-ROM XA mode 2 (a -multi data track)
};

struct DriveState {
    // identity
    std::string name;    // the drive's name in the state directory
    std::string devArg;  // cdrecord's dev= address: 0,0,0 or ATAPI:0,0,0
    std::string vendor = "DRAVNEL";
    std::string model = "DVD+-RW SIM-16";
    std::string revision = "1.00";
    std::vector<std::string> writes;  // media the drive writes
    std::string node;                 // device node file holding the disc's bytes
    int cdSpeed = 48;                 // highest CD writing/reading speed
    int dvdSpeed = 16;                // highest DVD writing/reading speed
    bool burnfree = true;

    // tray and autoloader
    bool trayOpen = false;
    std::string autoload;  // medium type the autoloader inserts; empty: off
    int64_t autoloadCapacity = 0;
    int64_t readyAtMs = 0;   // the unit reports "becoming ready" until then
    int64_t stackCount = 0;  // discs the autoloader has taken out

    // medium
    std::string medium;        // empty: no disc
    int64_t mediumSerial = 0;  // changes with every disc, so a long write
                               // notices that its disc was swapped
    int64_t capacity = 0;      // blocks
    bool closed = false;       // no further session can be added
    bool unfixated = false;    // the last session's tracks wait for -fix (no TOC yet)
    bool formatted = false;    // DVD+RW/DVD-RW/DVD-RAM formatted
    std::vector<Track> tracks;

    // faults waiting for the next tool run: "name" or "name=argument",
    // followed by "@tool" when only that tool (see toolOf) may meet it
    std::vector<std::string> faults;

    bool hasMedium() const { return !medium.empty(); }
    const MediumType* type() const { return findMediumType(medium); }
    bool isDvd() const;
    bool isCd() const { return hasMedium() && !isDvd(); }
    bool isErasable() const;
    bool isOverwritable() const;  // DVD+RW, DVD-RAM, formatted DVD-RW
    bool isBlank() const;
    bool readsDvd() const;  // the drive reads DVD media
    bool canWrite(const std::string& mediumName) const;
    int maxWriteSpeed() const;  // for the inserted medium, drive and medium limits

    int sessionCount() const;
    int64_t usedEnd() const;           // block after the last track
    int64_t readableEnd() const;       // block after the last readable block
    int64_t lastSessionStart() const;  // first block of the last session
    int64_t nextWritable() const;      // where the next session (or the next
                                       // track of an unfixated one) starts
    int64_t blocksCurrent() const;     // blocks still free for writing

    // Removes and returns the argument of the first pending fault `name`
    // (empty for a fault without argument) that the running tool may meet;
    // nothing when none is pending.
    std::optional<std::string> takeFault(const std::string& faultName);
    // The tool this process plays (toolOf), set once at start; faults aimed
    // at another tool stay pending. Empty: only faults aimed at no tool fire.
    static void setRunningTool(const std::string& tool);

    // Bus, target and lun of the device argument (ATAPI: prefix skipped);
    // -1 each when it is not such an address.
    void scsiAddress(int& bus, int& target, int& lun) const;
    bool isAtapi() const;

    std::string serialize() const;
    static DriveState parse(const std::string& text);
};

}  // namespace drivesim
