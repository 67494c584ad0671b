// Buffered byte reader over a descriptor that can mark a position and step
// back to it. Used for the first line of a connection and for HTTP requests.
#pragma once

#include <vector>

class SocketReader {
public:
    SocketReader(int fd, int capacity);
    SocketReader(const SocketReader&) = delete;
    SocketReader& operator=(const SocketReader&) = delete;

    // Next byte as a signed 8-bit value (0x80..0xFF come back negative), or -1
    // at end of input or on a read error. Blocks until a byte is available.
    int read();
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

    int fd;
    std::vector<char> buffer;
    int count = 0;
    int pos = 0;
    int markPos = -1;
    int markLimit = 0;
};
