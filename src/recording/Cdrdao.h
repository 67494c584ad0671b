// The line parser of cdrdao copying a CD on the fly: it keeps the copy's
// progress (megabytes written of the total, the buffer fill) and the last
// message, and notes in the writer's MediumInfo whether the master's first
// track holds data. It never reads a descriptor nor touches the child.
#pragma once

#include <string>

class MediumInfo;

class Cdrdao {
public:
    // Kinds of the last line.
    enum LineKind { kOther = 0, kProgress = 1 };

    // `medium` (may be null) receives the data-track flag.
    explicit Cdrdao(MediumInfo* medium);

    void parseLine(const char* line);
    // Whether a run that ended with exit status `result` copied the disc:
    // cdrdao may give up half way and still end with 0.
    bool copied(int result) const { return result == 0 && reachedTotal(); }
    // The client's message for a failed copy: cdrdao's last message, else
    // "cdrdao failed".
    std::string failureMessage() const;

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
    std::string lastMessage;
};
