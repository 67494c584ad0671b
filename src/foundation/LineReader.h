// Splits what a child process prints into lines. A line ends at LF, CR or
// backspace; CR LF and LF LF count as one terminator, and a run of backspaces
// returns the line as drawn so far and then continues it at the moved-back
// position, so a progress figure redrawn with backspaces gives one line per
// figure. The framing does not depend on how the bytes arrive in reads.
#pragma once

#include <atomic>
#include <chrono>

class LineReader {
public:
    static constexpr int kBufferSize = 4096;

    // Reads from `fd`; the descriptor stays owned by the caller.
    explicit LineReader(int fd);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, NUL-terminated, owned by the reader and valid until the
    // next call; null at end of data. With a positive timeout, throws
    // Exception "timeout" when no byte arrives for that many seconds (buffered
    // bytes are kept); a timeout of 0 or less waits without limit.
    const char* readLine(int timeoutSeconds);
    // True when a terminator is buffered or the receive buffer is full, so that
    // readLine will not block.
    bool hasLine();
    int descriptor() const { return fd; }

    // Length of one timeout "second", process-wide. Tests shorten it so that
    // the long timeouts of the tool drivers expire in milliseconds.
    static void setTimeoutUnit(std::chrono::milliseconds unit);
    static std::chrono::milliseconds getTimeoutUnit();

private:
    // Waits until the descriptor is readable; throws "timeout" on expiry.
    void waitReadable(int timeoutSeconds);
    void fill();
    void consume(int count);
    void appendToLine(int count);

    int fd;
    char buffer[kBufferSize];
    int count = 0;        // bytes held in `buffer`
    int scan = 0;         // bytes of `buffer` already known to hold no terminator
    int terminator = -1;  // index of the first terminator, when hasLine found one
    bool endOfData = false;
    // The last consumed byte ended a CR or LF line at the end of the buffer:
    // an LF arriving first in the next read belongs to that terminator.
    bool pendingLineFeed = false;
    // The last consumed byte was a backspace: a backspace run that continues
    // in the next read is the same run.
    bool afterBackspace = false;
    char line[kBufferSize + 1];
    int lineFill = 0;

    static std::atomic<long long> timeoutUnitMs;
};
