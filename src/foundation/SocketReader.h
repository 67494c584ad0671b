// Buffered byte reader over a descriptor that can mark a position and step
// back to it. Used for the first line of a connection and for HTTP requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class SocketReader {
public:
    SocketReader(int fd, int capacity);
    SocketReader(const SocketReader&) = delete;
    SocketReader& operator=(const SocketReader&) = delete;

    // Next byte as a signed 8-bit value (0x80..0xFF come back negative), or -1
    // at end of input, on a read error, or when the deadline has passed.
    // Blocks until a byte is available or the deadline is reached.
    int read();
    // Reads from the descriptor give up at `deadline` (none: wait for ever).
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
    // True when a read gave up at the deadline.
    bool deadlinePassed() const { return timedOut; }
    // Hands out the bytes buffered but not yet read, and forgets them and the mark.
    std::string takeBuffered();
    // Marks the current position; up to `limit` bytes may be read before the
    // mark is dropped. Grows the buffer to at least limit + 1024 bytes.
    void mark(int limit);
    // Steps back to the mark and returns how many bytes were stepped back; 0
    // without a mark. Past the limit the mark is dropped, the position stays
    // and 0 is returned. The mark stays set after a successful reset.
    int reset();
    // True at once when bytes are buffered; otherwise waits up to
    // `milliseconds` for the descriptor. A failed wait counts as readable.
    bool waitReadable(int milliseconds);

    int getFd() const { return fd; }

private:
    bool markValid() const { return markPos >= 0 && pos - markPos <= markLimit; }
    // Drops what no mark needs any more, so the buffer has room at its end.
    void makeRoom();
    // Takes in what the descriptor has without waiting for more. True when
    // bytes are buffered now, or when a read would not block (the end of
    // input, an error); false when nothing has arrived yet.
    bool readWithoutWaiting();

    int fd;
    std::vector<char> buffer;
    int count = 0;
    int pos = 0;
    int markPos = -1;
    int markLimit = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool timedOut = false;
};
