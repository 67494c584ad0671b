// Unbuffered output to standard output and standard error. Tools run with the
// two streams merged into one pipe, and an image builder started as a child
// writes into the same pipe, so every text leaves at once, in order.
#pragma once

#include <string>

namespace drivesim {

class Console {
public:
    static void out(const std::string& text);
    static void err(const std::string& text);
    static void outLine(const std::string& text) { out(text + "\n"); }
    static void errLine(const std::string& text) { err(text + "\n"); }
    // Raw bytes to standard output (a data stream such as readcd f=-);
    // false when the reader has gone away.
    static bool data(const char* bytes, size_t count);
};

}  // namespace drivesim
