// Shows a job's progress: on a terminal one bar redrawn in place that fits
// the terminal's width (read again on every redraw, so it follows a resize);
// otherwise one plain line per stage and per tenth of a write; with --json
// one JSON object per event.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "ProgressEvent.h"

struct JobState {
    Stage stage = Stage::connecting;
    int writer = 0;
    std::string writerName;
    int rank = -1;
    int track = 0, tracks = 0;
    double percent = -1;
    int mbDone = 0, mbTotal = 0;
    double mbPerSecond = 0;
    int fifo = -1, buffer = -1;
    long secondsLeft = -1;
    int copiesDone = 0, copies = 1;
    // Upload figures.
    long long bytesDone = 0, bytesTotal = 0;
    int filesDone = 0, filesTotal = 0;
};

// The bar line for `state` in at most `width` columns (no line end).
std::string renderBar(const JobState& state, int width);
// The plain line that reports a stage (no line end).
std::string describeStage(const JobState& state);

class ProgressDisplay {
public:
    enum class Mode { bar, lines, json, quiet };
    ProgressDisplay(Mode mode, FILE* out);
    ~ProgressDisplay();
    // Picks bar on a terminal, lines otherwise (or json/quiet when asked).
    static Mode modeFor(bool json, bool quiet, FILE* out);

    void setTracks(int tracks) { state.tracks = tracks; }
    void setCopies(int copies) { state.copies = copies; }
    void event(const ProgressEvent& e);
    // Upload progress (throttled to a few redraws a second).
    void upload(long long bytesDone, long long bytesTotal, int filesDone, int filesTotal);
    // A text for the user (server INFO lines and notices).
    void message(const std::string& text);
    // The end of the job: a clean final line (or a json "done"/"failed").
    void finish(bool ok, const std::string& text);
    // Clears the bar before another line is printed.
    void clearBar();

    const JobState& current() const { return state; }
    // Test seam: seconds on a steady clock, and a fixed terminal width.
    std::function<double()> clock;
    int fixedWidth = 0;

private:
    void draw(bool force);
    void emitJson(const std::string& event, const ProgressEvent* e);
    int width() const;

    Mode mode;
    FILE* out;
    JobState state;
    std::map<int, std::string> writerNames;
    bool barShown = false;
    double lastDraw = -1;
    double writeStart = -1;
    int writeStartMB = 0;
    int lastTenth = -1;
    double uploadStart = -1;
};
