// Points the process log at a fresh directory for one test and reads back
// what was written there.
#pragma once

#include <string>

#include "daemon/Log.h"
#include "support/TestSupport.h"

class LogCapture {
public:
    LogCapture()
        : savedDir(Log::instance().getLogDir()), savedLevel(Log::instance().getLogLevel()) {
        Log& log = Log::instance();
        log.setLogDir(dir.path());
        log.setLogLevel(1);
        log.open(false);
        // A line of its own, so nothing this test logs is folded into an earlier repeat.
        static int captures = 0;
        log.logf(1, "capture %d begins", ++captures);
    }
    ~LogCapture() {
        Log::instance().close();
        Log::instance().setLogDir(savedDir);
        Log::instance().setLogLevel(savedLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return testsupport::readFile(dir / "log"); }

    // Number of level-1 lines whose text after the prefix is `message`.
    int count(const std::string& message) const {
        const std::string all = text();
        int found = 0;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            const std::string line = all.substr(start, end - start);
            const size_t level = line.find(" L1 ");
            if (level != std::string::npos && line.substr(level + 4) == message)
                ++found;
            start = end + 1;
        }
        return found;
    }

private:
    testsupport::TempDir dir;
    std::string savedDir;
    int savedLevel;
};
