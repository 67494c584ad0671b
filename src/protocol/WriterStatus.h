// The run-time state of one writer, and the process-wide table of all of
// them (indexed by the writer number in configuration order, shown to users
// counted from 1). The table is read without a lock: each thread writes only
// the entry it holds, so every field is atomic and the one text field, a
// command line handed over from another thread, has a leaf lock of its own.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "protocol/MediumInfo.h"

class Job;
class Thread;

class WriterStatus {
public:
    static constexpr int kEntries = 20;

    // Values of `state`.
    enum State {
        kFree = 0,
        kReserved = 1,
        kBlanking = 2,
        kCreatingImage = 3,
        kWriting = 4,
        kFixating = 5,
        kVerifying = 6,
        kReading = 7,
    };

    WriterStatus();
    WriterStatus(const WriterStatus&) = delete;
    WriterStatus& operator=(const WriterStatus&) = delete;

    // Entry `index` (0 to kEntries - 1) of the process-wide table.
    static WriterStatus& at(int index);
    // Index of the entry whose owner is the calling Thread, or -1 when it
    // holds none (a thread without a Thread object holds none either).
    static int findOwnEntry();

    // Back to a free writer with no disc known.
    void clear();
    // A job gives the writer back: free, held by no job or thread; what is
    // known of the disc stays.
    void release();

    // Stores a command line for the thread holding this writer, replacing one
    // not yet taken.
    void forwardCommand(const std::string& line);
    // The forwarded line (empty when none); the entry's field is emptied.
    std::string takeForwardedCommand();
    bool hasForwardedCommand() const;
    // Who holds the writer, as "user@address", taken when the writer is
    // reserved: other threads show it without touching the holding
    // connection, which may change its names or go away meanwhile.
    void setHolder(const std::string& text);
    std::string holder() const;

    std::atomic<int> fifoPercent;
    std::atomic<Job*> job;       // the job holding the writer
    std::atomic<Thread*> owner;  // the thread driving it
    std::atomic<int> state;
    std::atomic<int> percentDone;
    std::atomic<time_t> reservationDeadline;
    std::atomic<bool> burnFreeSupported;
    MediumInfo medium;
    std::atomic<time_t> writeStartTime;

private:
    // Guards forwardedCommand and holderText; a leaf lock.
    mutable std::mutex forwardLock;
    std::string forwardedCommand;
    std::string holderText;
};
