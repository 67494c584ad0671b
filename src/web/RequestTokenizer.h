// Splits an HTTP request (and the first line of any connection) into words
// and line ends, reading byte by byte from the connection's mark/reset
// reader so that nothing after the current token is consumed.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class SocketReader;

class RequestTokenizer {
public:
    enum Type { kEndOfInput = 0, kEndOfLine = 1, kWord = 3 };
    static constexpr int kMaxWord = 1024;

    // `reader` is borrowed.
    explicit RequestTokenizer(SocketReader& reader) : reader(reader) {}

    // Reads the next token and returns its type. A word is a run of up to
    // kMaxWord bytes above the blank; a blank, a control character, ":" or
    // "," ends it, and ":" or "," alone is a word of its own. CR, LF and CR
    // LF are one end of line; other bytes up to the blank between tokens are
    // skipped. A byte read as negative (end of input, or 0x80 to 0xFF) ends
    // the input.
    int next();

    // From now on every byte must arrive before `deadline`; a byte that does
    // not throws Exception "request not finished in time".
    void setDeadline(std::chrono::steady_clock::time_point when) { deadline = when; }

    const std::string& getToken() const { return token; }
    int getType() const { return type; }

private:
    // The next byte; the one before it can be stepped back to with pushBack.
    int readByte();
    void pushBack();

    SocketReader& reader;
    std::string token;
    int type = kEndOfInput;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};
