/*
 * Cuts a descriptor's byte stream into lines, keeping unfinished input between calls. readLine
 * asks hasLine for a terminator and calls fill until one turns up, the buffer is full or the data
 * ends; appendToLine then copies the piece out and consume moves the rest to the front. Flags
 * carried from call to call join a CR LF pair or a backspace run that was split between two reads.
 */
#include "foundation/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/PollWait.h"

std::atomic<long long> LineReader::timeoutUnitMs{1000};

namespace {

bool isTerminator(char c) {
    return c == '\n' || c == '\r' || c == '\b';
}

}  // namespace

LineReader::LineReader(int fd) : fd(fd) {
    line[0] = '\0';
}

// At least 1 ms, so a positive timeout never shrinks to a wait of zero.
void LineReader::setTimeoutUnit(std::chrono::milliseconds unit) {
    timeoutUnitMs.store(std::max<long long>(1, unit.count()));
}

std::chrono::milliseconds LineReader::getTimeoutUnit() {
    return std::chrono::milliseconds(timeoutUnitMs.load());
}

// Resumes at `scan`, so bytes already searched are not searched again after each fill.
bool LineReader::hasLine() {
    if (terminator >= 0)
        return true;
    for (; scan < count; ++scan) {
        if (isTerminator(buffer[scan])) {
            terminator = scan;
            return true;
        }
    }
    return count == kBufferSize;
}

void LineReader::waitReadable(int timeoutSeconds) {
    const long long waitMs = static_cast<long long>(timeoutSeconds) * timeoutUnitMs.load();
    // A failed wait returns too: the read that follows reports the fault.
    if (PollWait::wait(fd, POLLIN, std::max(0LL, waitMs)) == PollWait::Result::TimedOut)
        throw new Exception("timeout");
}

// Needs free room: with a full buffer read would be asked for 0 bytes and its 0 taken for the end
// of data. hasLine prevents that by reporting a full buffer as a line.
void LineReader::fill() {
    for (;;) {
        ssize_t got = read(fd, buffer + count, kBufferSize - count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN) {
            // The descriptor was made non-blocking for raw reads: wait for data.
            PollWait::wait(fd, POLLIN, -1);
            continue;
        }
        if (got <= 0) {
            endOfData = true;
            return;
        }
        // If the LF was the only byte, count stays 0 and readLine simply fills again.
        if (pendingLineFeed && count == 0 && buffer[0] == '\n') {
            memmove(buffer, buffer + 1, static_cast<size_t>(got - 1));
            --got;
        }
        pendingLineFeed = false;
        count += static_cast<int>(got);
        return;
    }
}

void LineReader::consume(int used) {
    memmove(buffer, buffer + used, static_cast<size_t>(count - used));
    count -= used;
    scan = 0;
    terminator = -1;
}

void LineReader::appendToLine(int n) {
    // An over-long line keeps its first kBufferSize bytes.
    int room = kBufferSize - lineFill;
    int take = std::min(n, room);
    memcpy(line + lineFill, buffer, static_cast<size_t>(take));
    lineFill += take;
    line[lineFill] = '\0';
}

const char* LineReader::readLine(int timeoutSeconds) {
    for (;;) {
        while (!hasLine() && !endOfData) {
            if (timeoutSeconds > 0)
                waitReadable(timeoutSeconds);
            fill();
        }
        if (count == 0)
            return nullptr;

        // Without a terminator the whole buffer is the piece: the unfinished last line, or 4096
        // bytes of a longer one.
        const int end = terminator >= 0 ? terminator : count;
        // "Copy 10%", three backspaces, "20%" and LF give "Copy 10%", then lineFill drops from 8
        // to 5 and the next line is "Copy 20%".
        if (terminator >= 0 && buffer[terminator] == '\b') {
            int run = 0;
            while (end + run < count && buffer[end + run] == '\b')
                ++run;
            // The text before this run was already returned, so its remainder only moves the
            // position further back.
            const bool continuesRun = end == 0 && afterBackspace;
            if (!continuesRun)
                appendToLine(end);
            // The text returned is the line before the backspaces; the next
            // piece overwrites it from the moved-back position.
            lineFill = std::max(0, lineFill - run);
            afterBackspace = end + run == count;
            pendingLineFeed = false;
            consume(end + run);
            if (continuesRun)
                continue;
            return line;
        }

        appendToLine(end);
        lineFill = 0;
        int used = end;
        if (terminator >= 0) {
            ++used;
            if (used < count && buffer[used] == '\n')
                ++used;
            else if (used == count)
                pendingLineFeed = true;
        }
        afterBackspace = false;
        consume(used);
        return line;
    }
}
