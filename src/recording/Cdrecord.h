// The line parser of cdrecord (or wodim, which prints the same facts in
// partly other words): it turns the verbose output into state: the
// disc's block counts and flags in the writer's MediumInfo, the SCSI command
// table with the sense data of failed commands, the tray state, progress and
// fifo, and the estimates of the write and the fixation.
//
// It also keeps the most specific failure seen; a failure that ends the run
// asks the run to stop cdrecord (stopRequested), and failureMessage turns
// exit status and failure into the client's message. The parser never reads
// a descriptor nor touches the child, so it is tested by feeding recorded
// lines.
#pragma once

#include <ctime>
#include <string>

class MediumInfo;

class Cdrecord {
public:
    // Kinds of the last line.
    enum LineKind {
        kOther = 0,
        kBlocks = 1,        // the disc's block counts
        kProgress = 2,      // a track's megabytes written
        kFixating = 3,      // the fixation starts
        kFixationDone = 4,  // the fixation's time: it is over
        kDeviceLost = 5,    // the device node answers no SCSI command
        kTrack = 6,         // a track of the TOC
        kDriverFlags = 7,   // the driver's flags (burnFreeDriver)
    };

    // One SCSI operation code's last outcome.
    struct CommandEntry {
        int senseKey = -1;
        int senseCode = 0;
        int qualifier = 0;
        std::string errorText;
        int completions = 0;  // finished without sense data
    };

    // Why a run failed, the most specific cause first.
    enum class Failure {
        None,
        // Seen in a line; cdrecord is to be stopped at once.
        FirstWritableAddress,  // "Cannot read first writable address"
        HardwareError,         // "Re-load disk and hit <CR>"
        HighSpeedMedium,       // "Trying to use high speed medium on low speed writer."
        MayNotFit,             // the warning, at the last chance to quit (without overburn)
        NoRoomForSession,      // the disc has no room for one more session: write it closed
        // Known from the command table once cdrecord has ended.
        PowerCalibration,  // the first failed command: power calibration area error
        CommandFailed,     // the first failed command's sense text says why
    };

    // `medium` (may be null) receives the disc's facts.
    explicit Cdrecord(MediumInfo* medium);

    // The state change one output line causes.
    void parseLine(const char* line);
    // A failure seen in a line ends the run: the run stops cdrecord.
    bool stopRequested() const { return stopCause != Failure::None; }
    // The failure of the run so far: the stopping cause, else what the
    // command table shows.
    Failure failure() const;
    // The client's message for a failed run (a stop, or an exit status
    // other than 0, which says no more than the lines did): the stopping cause's text ("can't read
    // first writable address", "Hardware error. Try again!", "Trying to use
    // high speed medium on low speed writer.", "may not fit",
    // "restartWithoutMulti"), else the first failed command's sense text, else
    // "unknown cdrecord error".
    std::string failureMessage() const;

    // The text for a failed run: the sense text of the first failed command,
    // or "may not fit" when no command failed; empty when there is none.
    std::string errorText() const;
    std::string lastErrorText() const;
    // Megabytes written so far (completed tracks and the current one) and of all tracks.
    void getProgress(int& written, int& total) const;

    // Readiness from a "-inq -V" run.
    bool unitReady() const { return table[0].completions > 0; }
    bool becomingReady() const { return table[0].senseCode == 0x04 && table[0].qualifier == 0x01; }
    bool noMedium() const { return table[0].senseCode == 0x3A; }
    bool noSuchDevice() const { return noSuchDeviceSeen; }
    // A TOC ("-toc") listed a track: the disc is not blank.
    bool trackSeen() const { return tracks > 0; }
    // The start of the last track a TOC listed; -1 when none.
    int lastTrackStart() const { return lastTrackLba; }
    // The last driver flags line named BURNFREE.
    bool burnFreeDriver() const { return burnFree; }
    bool trayClosed() const { return trayState == 0; }
    bool noMediumTrayOpen() const { return noMediumSeen && trayState == 1; }

    // "-overburn" was added: a "may not fit" warning no longer stops the write.
    void setOverburn(bool on) { overburn = on; }

    const CommandEntry& entry(int code) const { return table[code]; }
    int lineKind() const { return kind; }
    int fifo() const { return fifoPercent; }
    int trayStateValue() const { return trayState; }
    bool mayNotFit() const { return mayNotFitFlag; }
    bool fixating() const { return fixatingFlag; }
    bool cannotReadTOC() const { return cannotReadTOCFlag; }
    bool cannotReadSessionOffset() const { return cannotReadSessionOffsetFlag; }
    int firstFailed() const { return firstFailedCode; }
    int lastFailed() const { return lastFailedCode; }
    int fixationEstimate() const { return fixationSeconds; }
    time_t estimatedWriteEnd() const { return estimatedEnd; }
    MediumInfo* mediumInfo() const { return medium; }

    // The sense text kept for one command is cut to this length.
    static constexpr size_t kMaxSenseText = 44;
    // Lead-in and lead-out of a blank disc and of a later session, in blocks.
    static constexpr int kFirstSessionAllowance = 11250;
    static constexpr int kLaterSessionAllowance = 6750;
    // The clock behind the estimates; tests fix it.
    static void setClock(time_t (*clock)());

private:
    void startingToWrite(const char* line, int speed);
    void senseCodeLine(const char* line, int code, int qualifier);
    void lastChanceToQuit();

    Failure stopCause = Failure::None;

    CommandEntry table[256];
    int firstFailedCode = -1;
    int currentCode = -1;
    int lastFailedCode = -1;
    int lastSenseKey = -1;
    int lastSenseCode = 0;
    int lastQualifier = 0;
    bool cannotReadTOCFlag = false;
    bool cannotReadSessionOffsetFlag = false;
    bool fixatingFlag = false;
    bool mayNotFitFlag = false;
    bool noMediumSeen = false;
    bool noSuchDeviceSeen = false;
    int trayState = -1;
    int kind = kOther;
    MediumInfo* medium;
    int fifoPercent = 100;
    int completedMB = 0;
    int currentTrackMB = 0;
    int totalMB = 0;
    time_t writeStart;
    time_t estimatedEnd;
    bool overburn = false;
    int fixationSeconds = 150;
    int tracks = 0;
    int lastTrackLba = -1;
    bool burnFree = false;
};
