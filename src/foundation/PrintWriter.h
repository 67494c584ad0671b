// Unbuffered writer over its own duplicate of a connection's descriptor,
// with a time-out for a peer that stops reading. Used for HTTP answers.
#pragma once

#include <chrono>

#include "foundation/String.h"
#include "foundation/StringBuffer.h"
#include "foundation/UniqueFd.h"

class PrintWriter {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{60000};

    // Duplicates `fd`; throws Exception "PrintWriter::PrintWriter: dup N text".
    explicit PrintWriter(int fd, std::chrono::milliseconds timeout = kDefaultTimeout);
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;

    // Writes length bytes from data + offset. Throws Exception "timeout" when
    // the peer takes nothing for the time-out; a write error is written to
    // the debug topic "PrintWriter::write" and ends the write silently.
    void write(const char* data, int offset, int length);
    void print(const String& text);
    void print(String* text);  // takes the String over and deletes it
    void print(const StringBuffer& text);
    void print(const char* text);
    // Nothing is buffered, so there is nothing to flush.
    void flush() {}

    int getFd() const { return fd.get(); }

private:
    UniqueFd fd;
    std::chrono::milliseconds timeout;
};
