// Points the process log at a fresh directory for one test and puts the log's
// settings and the line timeout unit back afterwards.
#pragma once

#include <chrono>
#include <string>

#include "daemon/Log.h"
#include "foundation/LineReader.h"
#include "support/TestSupport.h"

class LogCapture {
public:
    explicit LogCapture(int level, const std::string& debugTopics = "")
        : savedLevel(Log::instance().getLogLevel()),
          savedTopics(Log::instance().getDebugTopics()),
          savedDir(Log::instance().getLogDir()),
          savedUnit(LineReader::getTimeoutUnit()) {
        Log& log = Log::instance();
        log.setLogLevel(level);
        log.setDebugTopics(debugTopics);
        log.setLogDir(dir.path());
        log.open(false);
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

private:
    testsupport::TempDir dir;
    int savedLevel;
    std::string savedTopics;
    std::string savedDir;
    std::chrono::milliseconds savedUnit;
};
