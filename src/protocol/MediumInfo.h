// What is known of the disc in one writer. The drive code fills it while a
// job runs; the status page and the store read it from other threads, so the
// numbers are atomic and the two texts sit behind a small lock of their own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

class MediumInfo {
public:
    MediumInfo();
    MediumInfo(const MediumInfo&) = delete;
    MediumInfo& operator=(const MediumInfo&) = delete;

    // Back to the values of a writer that has seen no disc yet.
    void reset();

    std::string getMediumType() const;
    void setMediumType(const std::string& type);
    std::string getPreparer() const;
    void setPreparer(const std::string& text);

    std::atomic<int> blank;  // -1 unknown, 0 not blank, 1 blank
    std::atomic<int> blocksTotal;
    std::atomic<int> blocksCurrent;
    std::atomic<int> blocksRemaining;
    std::atomic<int> sectorSize;
    std::atomic<int> imageSizeSectors;  // set before an on-the-fly write
    std::atomic<int> singleSession;     // 1 single-session write, 0 multi-session
    std::atomic<int> erasable;          // 1 for a rewritable disc
    std::atomic<int> kilobytesWritten;  // by the image builder
    std::atomic<int> dataTrack;         // 1 when a copied disc starts with data
    std::atomic<int> lastSessionStart;  // -1 until known
    std::atomic<int> nextWritableAddress;
    std::atomic<int> manufacturerIndex;  // -2 until known
    std::atomic<int> writeSpeed;         // never 0

private:
    // Guards mediumType and preparer only; a leaf lock.
    mutable std::mutex textLock;
    std::string mediumType;
    std::string preparer;
};
