/*
 * Cuts the incoming bytes into words and line ends with a single byte of lookahead. readByte marks
 * the reader before each byte, so pushBack can undo the last read only; next uses this to leave a
 * delimiter for the following call.
 */
#include "web/RequestTokenizer.h"

#include "foundation/Exception.h"
#include "foundation/SocketReader.h"

int RequestTokenizer::readByte() {
    if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        // The wait gets only the time left, so the deadline covers the whole request rather than
        // each byte.
        if (left.count() <= 0 || !reader.waitReadable(static_cast<int>(left.count())))
            throw new Exception("request not finished in time");
    }
    reader.mark(1);
    return reader.read();
}

void RequestTokenizer::pushBack() {
    reader.reset();
}

int RequestTokenizer::next() {
    token.clear();
    for (;;) {
        int c = readByte();
        if (c == '\r') {
            if (readByte() != '\n')
                pushBack();
            return type = kEndOfLine;
        }
        if (c == '\n')
            return type = kEndOfLine;
        if (c < 0)
            return type = kEndOfInput;
        if (c > ' ') {
            pushBack();
            break;
        }
    }
    // A longer word is cut at kMaxWord, and its rest comes as the next word.
    while (static_cast<int>(token.size()) < kMaxWord) {
        int c = readByte();
        if (c < 0)
            return type = kEndOfInput;
        if (c <= ' ') {
            pushBack();
            break;
        }
        if (c == ':' || c == ',') {
            if (token.empty())
                token.push_back(static_cast<char>(c));
            else
                pushBack();
            break;
        }
        token.push_back(static_cast<char>(c));
    }
    return type = kWord;
}
