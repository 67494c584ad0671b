// Points the process log at a fresh directory for one test, reads back what
// was written there, and puts the log's settings and the tools' line timeout
// unit back afterwards.
#pragma once

#include <chrono>
#include <string>

#include "foundation/LineReader.h"
#include "foundation/Log.h"
#include "support/TestSupport.h"

class LogCapture {
public:
    explicit LogCapture(int level = 1, const std::string& debugTopics = "")
        : savedLevel(Log::instance().getLogLevel()),
          savedTopics(Log::instance().getDebugTopics()),
          savedDir(Log::instance().getLogDir()),
          savedUnit(LineReader::getTimeoutUnit()) {
        Log& log = Log::instance();
        log.setLogLevel(level);
        log.setDebugTopics(debugTopics);
        log.setLogDir(dir.path());
        log.open(false);
        // A line of its own, so nothing this test logs is folded into an
        // earlier test's repeat.
        static int captures = 0;
        log.logf(1, "capture %d begins", ++captures);
    }
    ~LogCapture() {
        Log& log = Log::instance();
        log.close();
        log.setLogLevel(savedLevel);
        log.setDebugTopics(savedTopics);
        log.setLogDir(savedDir);
        LineReader::setTimeoutUnit(savedUnit);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& logDir() const { return dir.path(); }
    std::string path(const std::string& name) const { return dir / name; }
    // Everything written to the log so far.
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
    int savedLevel;
    std::string savedTopics;
    std::string savedDir;
    std::chrono::milliseconds savedUnit;
};
