// One run of cdrdao copying a CD on the fly, with a line handler that keeps
// the copy's progress (megabytes written of the total, the buffer fill) and
// notes in the writer's MediumInfo whether the master's first track holds
// data. The parser (parseLine) never reads a descriptor.
#pragma once

#include "foundation/Process.h"

class MediumInfo;

class Cdrdao : public Process {
public:
    // Kinds of the last line.
    enum LineKind { kOther = 0, kProgress = 1 };

    // cdrdao at `program`; `medium` (may be null) receives the data-track flag.
    Cdrdao(const char* program, MediumInfo* medium);

    // The next line of output, parsed; null at end of output.
    const char* nextLine(int timeoutSeconds) override;
    void parseLine(const char* line);

    int lineKind() const { return kind; }
    int bufferFill() const { return buffer; }
    int writtenMB() const { return written; }
    int totalMB() const { return total; }
    // A progress line was seen and its written figure reached the total.
    bool reachedTotal() const { return progressSeen && written >= total; }

private:
    int kind = kOther;
    MediumInfo* medium;
    int buffer = 100;
    int written = 0;
    int total = 0;
    bool progressSeen = false;
};
