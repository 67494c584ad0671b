// Buffered byte stream. The base class reads from a descriptor; subclasses
// take their bytes elsewhere by overriding fill().
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

class InputStream {
public:
    InputStream(int fd, int capacity);
    virtual ~InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Makes more bytes available; returns how many were added, 0 at end of
    // input, a negative number on error. The base class reads once from fd.
    virtual int fill();

    // Copies up to `length` bytes to buffer + offset, filling first when
    // nothing is buffered (a request of at least the buffer's capacity then
    // reads straight from the descriptor). Returns the number copied, 0 at end of input, or
    // the negative result of fill(); a length of 0 or less is returned as is.
    int read(char* target, int offset, int length);
    // Consumes up to n bytes; returns how many (fewer at end of input).
    long long skip(long long n);
    // Bytes that can be read without touching the descriptor.
    virtual int available() const { return count - pos; }
    // Waits up to `milliseconds` (negative: without limit) until a read
    // would not block: bytes are buffered, or the descriptor is readable
    // (which includes the end of input). False when the time is up.
    virtual bool waitReadable(int milliseconds);
    // Next byte as a signed 8-bit value, or -1 when fill() adds nothing.
    int readByte();
    // Reads up to a newline (not stored; a carriage return is), size - 1
    // bytes or a negative byte, and NUL-terminates. Returns `target`, or null
    // when the very first byte is already negative.
    char* readLine(char* target, int size);
    // Puts `bytes` (read ahead elsewhere from the same source) in front of
    // what is buffered, so they are read first. Throws Exception "read-ahead
    // of N bytes does not fit" when the buffer cannot take them.
    void unread(const std::string& bytes);

    // Bounds on the waits for the peer inside fill, read, skip and readByte
    // (not waitReadable, which has its own limit): one wait may last at most
    // `stallLimit` (zero or less: no limit) and none goes past `deadline`.
    // A wait that reaches either ends the stream for good: every later read
    // reports an error at once and timedOut() is true.
    void setStallLimit(std::chrono::milliseconds limit) { stallLimit = limit; }
    std::chrono::milliseconds getStallLimit() const { return stallLimit; }
    void setDeadline(std::optional<std::chrono::steady_clock::time_point> until) {
        deadline = until;
    }
    bool timedOut() const { return stalled; }

protected:
    // The time the next wait for the peer may take under the bounds: -1
    // without a bound, else milliseconds (0 when the deadline has passed).
    int allowedWait() const;
    // Waits for `descriptor` to be ready for `events` within allowedWait();
    // false (and the stream has timed out) when the time is up.
    bool waitWithinBounds(int descriptor, short events);

    // Drops consumed bytes once everything has been handed out.
    void compactWhenConsumed();

    int fd;
    std::unique_ptr<char[]> buffer;
    int capacity;
    int pos = 0;
    int count = 0;
    std::chrono::milliseconds stallLimit{0};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool stalled = false;
    // waitReadable found the descriptor readable and nothing has read since.
    bool readableSeen = false;

private:
    // On a blocking socket whose reads wait within a stall limit, the wait
    // is the read itself, bounded by the socket's receive timeout: one
    // system call where poll and read would be two (a protocol connection
    // waits so before every command). Empty when the descriptor takes no
    // receive timeout; the caller then polls.
    std::optional<bool> readWithReceiveTimeout(int milliseconds);
    // The receive timeout last set on the socket, -1 none; false once the
    // descriptor turned out to take none.
    int receiveTimeoutMs = -1;
    bool takesReceiveTimeout = true;
};
