/*
 * Holds one static array of entries shared by the whole process and finds a thread's own entry by
 * comparing owner pointers. State and progress are atomics, while the two texts go through
 * forwardLock, so a command line can pass from one thread to the thread driving the writer.
 */
#include "protocol/WriterStatus.h"

#include "foundation/Thread.h"

namespace {

WriterStatus table[WriterStatus::kEntries];

}  // namespace

WriterStatus::WriterStatus() {
    clear();
}

WriterStatus& WriterStatus::at(int index) {
    return table[index];
}

int WriterStatus::findOwnEntry() {
    Thread* self = Thread::currentThread();
    if (!self)
        return -1;
    for (int i = 0; i < kEntries; ++i)
        if (table[i].owner.load() == self)
            return i;
    return -1;
}

void WriterStatus::clear() {
    fifoPercent = 100;
    job = nullptr;
    owner = nullptr;
    state = kFree;
    percentDone = 0;
    reservationDeadline = 0;
    burnFreeSupported = true;
    medium.reset();
    writeStartTime = 0;
    // The mutex is not recursive, so both texts are emptied directly: calling setHolder from here
    // on would lock it twice.
    std::lock_guard<std::mutex> guard(forwardLock);
    forwardedCommand.clear();
    holderText.clear();
}

void WriterStatus::setHolder(const std::string& text) {
    std::lock_guard<std::mutex> guard(forwardLock);
    holderText = text;
}

std::string WriterStatus::holder() const {
    std::lock_guard<std::mutex> guard(forwardLock);
    return holderText;
}

void WriterStatus::release() {
    state = kFree;
    job = nullptr;
    owner = nullptr;
    setHolder("");
}

void WriterStatus::forwardCommand(const std::string& line) {
    std::lock_guard<std::mutex> guard(forwardLock);
    forwardedCommand = line;
}

std::string WriterStatus::takeForwardedCommand() {
    std::lock_guard<std::mutex> guard(forwardLock);
    std::string line;
    // Swapping under the lock reads and empties in one step, so a stored line is handed out once.
    line.swap(forwardedCommand);
    return line;
}

bool WriterStatus::hasForwardedCommand() const {
    std::lock_guard<std::mutex> guard(forwardLock);
    return !forwardedCommand.empty();
}
