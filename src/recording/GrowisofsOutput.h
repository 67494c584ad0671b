// What growisofs prints while it writes a DVD (and what the image builder it
// runs prints through it), read line by line: error lines, the multisession
// numbers of an appended session, progress in bytes or as the builder's
// percentage, the extents written and the closing steps. The parser only
// keeps state and says what a line means; the run applies it. It accepts the
// progress forms of growisofs 5.x to 7.x (7.x adds RBU and UBU after the
// percentage) and lines without their leading padding.
#pragma once

#include <optional>
#include <string>
#include <vector>

class GrowisofsOutput {
public:
    // A DVD is assumed to hold this many 2048-byte sectors (4.7 GB) when a
    // write or blank starts.
    static constexpr int kDvdSectors = 2295104;
    // Seconds of silence allowed between two lines, and once the lead-out
    // is being written.
    static constexpr int kLineTimeout = 120;
    static constexpr int kLeadOutTimeout = 300;

    // One HINT line: a text, or a percent done figure the run relays.
    struct Hint {
        std::string text;
        std::optional<double> percent;
        bool wholePercent = false;  // the figure is written as a whole number
    };
    // What one line asks the run to do.
    struct Effects {
        std::vector<Hint> hints;         // in order
        std::optional<int> percentDone;  // the writer's percent done
        // The builder's percentage, also the reader's in a copy.
        bool fromBuilder = false;
        bool fixating = false;  // state 5, percent 0 from now on
    };

    // A failure seen in a line, which ends the run at once.
    enum class Failure {
        None,
        UnableToOpen,  // the writer could not be opened (busy): worth another try
        Aborted,       // a ":-(" line that says "aborting..."
        NeedsNewDisc,  // growisofs asks for -Z: the disc takes no further session
    };

    // `deviceNode` is the writer's device node, named in "unable to open".
    explicit GrowisofsOutput(std::string deviceNode);

    // Examines one line in the order growisofs' lines are tested. A failing
    // line stops the run: "unable to open " + node, the "aborting..." line,
    // or the line asking for -Z is its message.
    Effects examine(const char* line);
    bool stopRequested() const { return stopCause != Failure::None; }
    Failure failure() const { return stopCause; }
    // The client's message for a run that stopped or ended with `result`:
    // the stopping line's message, else resultFailure; empty when none.
    std::string failureMessage(int result) const;

    // The failure the exit status `result` stands for, empty when none:
    // "growisofs [" + error text + "]" after an error line, else
    // "growisofs failed" for exactly 1, "growisofs killed by signal N" for a
    // killed run (its feeding image builder dies with it). Other exit codes
    // end the run normally.
    std::string resultFailure(int result) const;

    // The percentage of a "done/total" byte count line (leading blanks
    // allowed) with a total of at least 1024; false for any other line.
    // `total` receives the total in bytes.
    static bool byteProgress(const char* line, long long& percent, long long& total);

    std::string errorText;
    int timeoutSeconds = kLineTimeout;
    double basePercent = 0.0;
    int blocksTotal = kDvdSectors;
    int blocksCurrent = kDvdSectors;
    int blocksRemaining = 0;
    std::optional<int> kilobytesWritten;
    bool trayReloaded = false;

private:
    void stop(Failure cause, std::string message);

    std::string deviceNode;
    Failure stopCause = Failure::None;
    std::string stopMessage;
};
