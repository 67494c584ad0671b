// The path from a writing program's input to the disc: the program's fifo,
// filled by a reader thread as fast as the input comes, and the drive's
// buffer, which the drive drains at its writing speed on the simulated clock.
// All figures the tools print about it (fifo and buffer fill, times empty and
// full, the minimum fill, BURN-Free uses) are measured here, so a feeder that
// cannot keep up shows as it would on a real drive, down to an underrun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace drivesim {

class FeedBuffer {
public:
    struct Settings {
        size_t fifoBytes = 4 * 1024 * 1024;
        size_t driveBufferBytes = 1359872;
        double bytesPerSecond = 0;  // the drive's writing rate in drive time
        double speedFactor = 0;     // 0: no drive time; the drive waits for data
        bool burnfree = false;      // a dry buffer pauses the write
    };

    struct Figures {
        int64_t puts = 0;          // pieces the reader put into the fifo
        int64_t gets = 0;          // 64 KB pieces the drive took from it
        int64_t timesEmpty = 0;    // the drive wanted data and the fifo had none
        int64_t timesFull = 0;     // the reader waited for room
        int minFillPercent = 100;  // of the fifo, while the input had not ended
        int minDriveBufferPercent = 100;
        int burnfreeUses = 0;    // pauses of a BURN-Free write
        double pausedSeconds = 0;  // drive time spent in those pauses
    };

    enum class Take { Data, End, Underrun, Stopped };

    // Starts the reader on `fd` (not owned), which stops after `limitBytes`
    // (-1: at the end of the input). `head`, bytes already read from it, come
    // first.
    FeedBuffer(int fd, int64_t limitBytes, const Settings& settings, const std::string& head = "");
    ~FeedBuffer();  // stops and joins the reader
    FeedBuffer(const FeedBuffer&) = delete;
    FeedBuffer& operator=(const FeedBuffer&) = delete;

    // Waits until the fifo is full or the input has ended.
    void prefill();
    // The drive writes the next `count` bytes: copies them to `out`, taking
    // the drive time they need. `got` falls short of `count` only at the end
    // of the input (End), or when the buffer ran dry without BURN-Free
    // (Underrun) or a stop signal arrived (Stopped).
    Take take(char* out, size_t count, size_t& got);

    int fifoPercent() const;
    int driveBufferPercent() const;
    Figures figures() const;
    // Drive seconds since the first take, pauses included (0 without a clock).
    double elapsedDriveSeconds() const;

private:
    void readLoop(int64_t readTotal);
    void transferLocked();  // moves what the drive buffer has room for
    void noteFifoLocked();
    void noteDriveBufferLocked();
    void waitForFullFifoLocked(std::unique_lock<std::mutex>& guard);

    const int fd;
    const int64_t limit;
    const Settings settings;
    std::string ring;  // fifo and drive buffer: one ring of both sizes

    mutable std::mutex lock;  // guards everything below
    std::condition_variable changed;
    size_t readPos = 0;      // oldest byte in the drive buffer
    size_t driveLevel = 0;   // bytes in the drive buffer
    size_t fifoLevel = 0;    // bytes after them, still in the fifo
    bool ended = false;      // the reader saw the end of its input
    bool stopping = false;
    bool dryEpisode = false;
    int64_t movedBytes = 0;
    bool started = false;
    double startSeconds = 0;
    double due = 0;  // when the drive has written what it took (taker only)
    Figures counted;

    std::thread reader;
};

}  // namespace drivesim
