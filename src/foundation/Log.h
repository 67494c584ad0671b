// The process log, shared by every thread: level filter, "HHMMSS Tnnnnn Ln "
// prefix, folding of repeated lines, rotation after midnight, reopen after
// SIGHUP, debug topics and the bounded support text of recent lines.
#pragma once

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/String.h"
#include "foundation/StringBuffer.h"

class Thread;

class Log {
public:
    // The one process log: built on first use and never destroyed, so threads
    // that still run while the process ends can log; closed, not destroyed,
    // when the daemon stops.
    static Log& instance();

    Log();
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens "<logDir>/log" for appending, or standard output. On failure the
    // log has no file and drops every message.
    void open(bool toStdout);
    void close();
    // Closes and reopens the log file (not standard output). Safe from a
    // signal handler: it only sets a flag; the next message performs it.
    void reopen();
    bool isOpen() const;

    // Writes `text` as a level-1 line straight to the log's descriptor with
    // write(2): no lock, no allocation, no stdio. For the fatal-signal
    // handlers, which may interrupt a thread that holds the log's lock.
    // Async-signal-safe; the line is not folded and not rotated.
    void writeFatalLine(const char* text);
    // Holds the writers' lock for as long as the result lives. Only for
    // tests of the crash path, which must show it needs no lock.
    std::unique_lock<std::mutex> holdLockForTest() { return std::unique_lock<std::mutex>(lock); }

    // Writes a message at a level; the String is taken over and deleted.
    void log(int level, const char* text);
    void log(int level, String* text);
    void log(int level, const std::string& text) { log(level, text.c_str()); }
    void logf(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void logf3(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logf4(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Debug output by topic: written (at the current logLevel) when the debug
    // setting contains the topic or logLevel is above 8.
    void debug(const char* topic, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void debug(const char* topic, String* text);
    bool debugWanted(const char* topic) const;
    // Level-1 line, then "--> error" in the support text.
    void logError(String* text);
    void logError(const char* text);
    // The support text; it is cut back to its head afterwards.
    String* takeRecent();

    // Settings copied in from the configuration (plain values until then).
    void setLogLevel(int level) { logLevel.store(level); }
    int getLogLevel() const { return logLevel.load(); }
    void setSupportForm(bool on) { supportForm.store(on); }
    bool getSupportForm() const { return supportForm.load(); }
    void setDebugTopics(const std::string& topics);
    std::string getDebugTopics() const;
    void setLogDir(const std::string& dir);
    std::string getLogDir() const;

    // Time source for stamps and rotation; tests inject their own clock.
    void setClock(std::function<time_t()> clock);

    // Path of the current log file: "<logDir>/log".
    std::string logPath() const;

private:
    // Whether a message of `level` goes anywhere: the file or the support text.
    bool wanted(int level) const;
    void write(int level, String* message);
    // Writes (or folds) one line under the writers' lock; true when the
    // file received something.
    bool writeLocked(int level, const std::string& converted, bool waitingLine);
    void rotate(const struct tm& stamp);
    // Queues a line for the support text (or, `counted` false, a marker
    // that is no line of its own). Producers never wait for each other: the
    // queue is a linked list that each line joins with one atomic exchange,
    // and whoever holds supportLock moves the queued lines into the text in
    // the order they joined.
    void keepSupportLine(std::string line, bool waitingLine, bool counted = true);
    struct SupportNode {
        std::atomic<SupportNode*> next{nullptr};
        std::string line;
        bool counted = true;
        bool waitingLine = false;  // a "waiting for request..." line
    };
    // Under supportLock: every queued line that has joined completely goes
    // into the text.
    void drainSupportLocked();
    void appendSupportLocked(const SupportNode& node);
    void performReopen();
    // Opens the log path anew and writes on into it; keeps the current file
    // (and says so once) when that fails.
    void switchToFreshFile();
    time_t now() const;

    // Serialises writers to the file; taken before supportLock.
    std::mutex lock;
    int repeatCount = 0;
    std::string lastLine;
    int lastLevel = 0;
    int lastHour = 0;
    FILE* file = nullptr;
    bool toStdout = false;
    // Guards the support text and its marks below; the innermost lock of
    // the daemon. Lines meant only for the support text take just this one.
    std::mutex supportLock;
    SupportNode supportStub;
    std::atomic<SupportNode*> supportTail{&supportStub};
    SupportNode* supportHead = &supportStub;  // under supportLock
    StringBuffer supportText{8192, 8192};
    int headMark = 0;
    int cutStart = 0;
    int cutEnd = 0;
    int supportLineCount = 0;
    int constructionMarker = 0;
    std::atomic<Thread*> writer{nullptr};
    // The descriptor of `file` (-1 without one) and the local time's offset
    // from UTC, kept for writeFatalLine.
    std::atomic<int> descriptor{-1};
    std::atomic<long> utcOffset{0};
    std::atomic<bool> reopenRequested{false};
    // The last attempt to open a fresh file failed and was reported.
    bool reopenFailed = false;

    std::atomic<int> logLevel{1};
    std::atomic<bool> supportForm{true};
    // Guards the text settings below (read per message, set on reload).
    mutable std::mutex settingsLock;
    std::string debugTopics;
    // Whether debugTopics holds anything; read without the lock.
    std::atomic<bool> anyDebugTopics{false};
    std::string logDir;
    std::function<time_t()> clock;
    // Whether `clock` is set; without one the time is read without a lock.
    std::atomic<bool> clockSet{false};
};
