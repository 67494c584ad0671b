// The cdrecord personality (also wodim): bus scan, inquiry, capabilities,
// tray moves, ATIP/TOC/multisession queries, blanking, fixating and writing
// data or audio tracks from files or standard input onto the simulated disc.
// Two profiles: cdrtools' Cdrecord-Clone 2.01 (no DVD writing) and Debian's
// wodim 1.1.11 (shipped under the names wodim and cdrecord, writes DVDs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DriveState.h"
#include "ScsiReport.h"
#include "SimClock.h"

namespace drivesim {

class DriveStore;

class CdrecordTool {
public:
    enum class Flavour { Cdrecord, Wodim };

    // `program` is argv[0] as called: cdrecord prefixes its messages with it.
    CdrecordTool(DriveStore& store, std::string program, Flavour flavour);
    int run(const std::vector<std::string>& args);

private:
    struct TrackSpec {
        std::string path;  // "-" for standard input
        bool audio = false;
        bool pad = false;
        bool isosize = false;
        int64_t tsize = -1;   // bytes announced by tsize=
        int64_t padsize = 0;  // bytes of padding (padsize=)
        // filled in by prepareTracks
        int64_t dataBytes = -1;  // bytes taken from the source; -1 unknown
        int64_t dataOffset = 0;  // first byte used (after an audio file header)
        int64_t blocks = 0;      // sectors on the disc without run-out
    };

    struct Options {
        std::string dev;
        int verbose = 0;
        int scsiVerbose = 0;
        bool version = false, help = false, scanbus = false, inquiry = false, prcap = false;
        bool eject = false, load = false, atip = false, toc = false, msinfo = false;
        bool multi = false, dummy = false, waiti = false, overburn = false, nofix = false;
        bool checkdrive = false, fix = false;
        std::string mode;  // "TAO", "SAO", "RAW" or empty
        std::string blank;
        int speed = 0;
        int gracetime = 9;
        int64_t fifoBytes = 4 * 1024 * 1024;  // fs=
        std::string driveropts;
        std::vector<TrackSpec> tracks;
        std::string badOption;
    };

    enum class Unit { Ready, NoMediumTrayClosed, NoMediumTrayOpen, BecomingReady, NoMedium };

    Options parse(const std::vector<std::string>& args) const;
    std::string message(const std::string& text) const { return program + ": " + text + "\n"; }
    void errorLine(const std::string& text) const;
    bool refusesDvd(const DriveState& drive) const;
    // A closed or pressed disc has no writable address: prints the failed
    // track-info command and says so.
    bool refusesClosedDisc(const DriveState& drive) const;

    // Output blocks.
    void printVersion() const;
    void printUsage() const;
    void printBlankUsage() const;
    void printBanner() const;
    void printScsiDevice(const DriveState& drive) const;
    void printInquiry(const DriveState& drive) const;
    void printScsiTrace(const DriveState& drive) const;
    void printDriver(const DriveState& drive) const;
    void printProfiles(const DriveState& drive) const;
    void printAtip(const DriveState& drive) const;
    void printCapabilities(const DriveState& drive) const;
    void printNoMedium(const DriveState& drive) const;
    // wodim's notes on a deprecated dev= form ("0,0,0", "ATAPI:...").
    void printDeviceWarnings(const std::string& dev) const;
    // The drive cannot be opened: `reason` like "No such file or directory".
    int openFailure(const std::string& reason) const;
    // wodim -v: "scsidev: ...", the transport and SCSI buffer lines.
    // `dev` is the dev= argument as given.
    void printWodimTransport(const std::string& dev) const;

    Unit unitState(const DriveState& drive) const;
    std::string speedText(int speed) const;

    int scanbus(const Options& options) const;
    int selectDrive(const Options& options, std::string& name) const;
    // Closes the tray (cdrecord loads the disc before working on it) and
    // waits until the unit is ready; the state afterwards.
    DriveState loadForWork(const std::string& name);
    int toc(const DriveState& drive) const;
    int msinfo(const DriveState& drive) const;
    int blank(const Options& options, const std::string& name);
    // -fix without tracks: writes the TOC of the unfixated session.
    int fixate(const Options& options, const std::string& name);
    int write(Options& options, const std::string& name);
    bool prepareTracks(Options& options) const;
    void countdown(const Options& options) const;
    void noSuchDeviceFlood() const;

    DriveStore& store;
    std::string program;
    Flavour flavour;
    ScsiReport scsi;
    SimClock clock;
    bool becomingReadyOnce = false;  // the "becoming-ready" fault of this run
    bool noMediumOnce = false;       // the "no-medium" fault of this run
};

}  // namespace drivesim
