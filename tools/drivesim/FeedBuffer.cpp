#include "FeedBuffer.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "StopSignal.h"

namespace drivesim {

namespace {

constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kGetPiece = 64 * 1024;

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Sleeps until the monotonic time `due`; false when a stop signal came first.
bool sleepUntil(double due) {
    timespec at;
    at.tv_sec = static_cast<time_t>(due);
    at.tv_nsec = static_cast<long>((due - static_cast<double>(at.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
        if (StopSignal::requested())
            return false;
    return !StopSignal::requested();
}

int percentOf(size_t level, size_t capacity) {
    return capacity == 0 ? 100 : static_cast<int>(level * 100 / capacity);
}

}  // namespace

FeedBuffer::FeedBuffer(int input, int64_t limitBytes, const Settings& chosen,
                       const std::string& head)
    : fd(input), limit(limitBytes), settings(chosen) {
    ring.resize(std::max(settings.fifoBytes, head.size()) + settings.driveBufferBytes);
    memcpy(ring.data(), head.data(), head.size());
    fifoLevel = head.size();
    reader = std::thread([this, already = static_cast<int64_t>(head.size())] { readLoop(already); });
}

FeedBuffer::~FeedBuffer() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    reader.join();
}

void FeedBuffer::readLoop(int64_t readTotal) {
    for (;;) {
        size_t writePos, room;
        {
            std::unique_lock<std::mutex> guard(lock);
            bool waited = false;
            while (!stopping && fifoLevel >= settings.fifoBytes) {
                if (!waited)
                    ++counted.timesFull;
                waited = true;
                changed.wait(guard);
            }
            if (stopping)
                return;
            writePos = (readPos + driveLevel + fifoLevel) % ring.size();
            room = std::min({settings.fifoBytes - std::min(fifoLevel, settings.fifoBytes), ring.size() - writePos, kReadPiece});
        }
        if (limit >= 0)
            room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), limit - readTotal));
        ssize_t got = 0;
        if (room > 0) {
            pollfd ready{fd, POLLIN, 0};
            int polled = poll(&ready, 1, 100);
            if (polled == 0 || (polled < 0 && errno == EINTR)) {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping)
                    return;
                continue;
            }
            got = read(fd, ring.data() + writePos, room);
            if (got < 0 && errno == EINTR)
                continue;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (got <= 0) {
            ended = true;
            changed.notify_all();
            return;
        }
        readTotal += got;
        fifoLevel += static_cast<size_t>(got);
        ++counted.puts;
        dryEpisode = false;
        changed.notify_all();
    }
}

void FeedBuffer::prefill() {
    std::unique_lock<std::mutex> guard(lock);
    // The fifo fills, the drive buffer takes its part, and the fifo fills
    // again before the drive starts, as the writing program waits for it.
    do {
        waitForFullFifoLocked(guard);
        transferLocked();
    } while (!ended && driveLevel < settings.driveBufferBytes && !StopSignal::requested());
    waitForFullFifoLocked(guard);
    dryEpisode = false;
    counted.timesEmpty = 0;
}

void FeedBuffer::transferLocked() {
    size_t move = std::min(settings.driveBufferBytes - driveLevel, fifoLevel);
    if (move > 0) {
        fifoLevel -= move;
        driveLevel += move;
        int64_t before = movedBytes / static_cast<int64_t>(kGetPiece);
        movedBytes += static_cast<int64_t>(move);
        counted.gets += movedBytes / static_cast<int64_t>(kGetPiece) - before;
        changed.notify_all();  // the reader may have waited for room
    }
    if (fifoLevel == 0 && !ended && driveLevel < settings.driveBufferBytes && !dryEpisode) {
        ++counted.timesEmpty;
        dryEpisode = true;
    }
}

// The fifo is measured when the drive has just taken from it, the drive
// buffer when the drive has just written from it; neither at the end of the
// input, when both run empty on every write.
void FeedBuffer::noteFifoLocked() {
    if (!ended)
        counted.minFillPercent =
            std::min(counted.minFillPercent, percentOf(fifoLevel, settings.fifoBytes));
}

void FeedBuffer::noteDriveBufferLocked() {
    if (!ended)
        counted.minDriveBufferPercent = std::min(counted.minDriveBufferPercent,
                                                 percentOf(driveLevel, settings.driveBufferBytes));
}

void FeedBuffer::waitForFullFifoLocked(std::unique_lock<std::mutex>& guard) {
    while (!ended && fifoLevel < settings.fifoBytes && !StopSignal::requested())
        changed.wait_for(guard, std::chrono::milliseconds(50));
}

FeedBuffer::Take FeedBuffer::take(char* out, size_t count, size_t& got) {
    const bool timed = settings.speedFactor > 0 && settings.bytesPerSecond > 0;
    // The drive takes its data in pieces of this size, as a writing program
    // sends them; the fifo is topped up that often.
    const size_t stepBytes = std::min<size_t>(32 * 1024, settings.driveBufferBytes);
    got = 0;
    std::unique_lock<std::mutex> guard(lock);
    if (!started) {
        started = true;
        startSeconds = monotonicSeconds();
        due = startSeconds;
    }
    while (got < count) {
        if (StopSignal::requested())
            return Take::Stopped;
        if (!timed)
            waitForFullFifoLocked(guard);  // a drive without time is never the faster side
        transferLocked();
        noteFifoLocked();
        if (driveLevel == 0) {
            if (ended)
                return Take::End;
            if (timed && !settings.burnfree)
                return Take::Underrun;
            // Without drive time the drive just waits; with BURN-Free it pauses
            // until its buffer has refilled, then goes on writing.
            const size_t resumeAt = timed ? std::min(settings.fifoBytes, settings.driveBufferBytes) : 1;
            const double pauseStart = monotonicSeconds();
            if (timed)
                ++counted.burnfreeUses;
            while (!ended && fifoLevel < resumeAt && !StopSignal::requested())
                changed.wait_for(guard, std::chrono::milliseconds(20));
            if (timed) {
                const double now = monotonicSeconds();
                counted.pausedSeconds += (now - pauseStart) / settings.speedFactor;
                due = now;
            }
            continue;
        }
        const size_t step = std::min({count - got, driveLevel, stepBytes});
        const size_t from = readPos;
        guard.unlock();
        // The reader only writes behind the drive buffer, so this part of the
        // ring is ours until readPos moves.
        const size_t first = std::min(step, ring.size() - from);
        memcpy(out + got, ring.data() + from, first);
        memcpy(out + got + first, ring.data(), step - first);
        bool onTime = true;
        if (timed) {
            due = std::max(due, monotonicSeconds() - 1.0);  // no catching up after a long stall
            due += static_cast<double>(step) / settings.bytesPerSecond * settings.speedFactor;
            onTime = sleepUntil(due);
        }
        guard.lock();
        readPos = (readPos + step) % ring.size();
        driveLevel -= step;
        noteDriveBufferLocked();
        got += step;
        if (!onTime)
            return Take::Stopped;
    }
    if (!timed)
        waitForFullFifoLocked(guard);
    return Take::Data;
}

int FeedBuffer::fifoPercent() const {
    std::lock_guard<std::mutex> guard(lock);
    return percentOf(fifoLevel, settings.fifoBytes);
}

int FeedBuffer::driveBufferPercent() const {
    std::lock_guard<std::mutex> guard(lock);
    return percentOf(driveLevel, settings.driveBufferBytes);
}

FeedBuffer::Figures FeedBuffer::figures() const {
    std::lock_guard<std::mutex> guard(lock);
    return counted;
}

double FeedBuffer::elapsedDriveSeconds() const {
    std::lock_guard<std::mutex> guard(lock);
    if (!started || settings.speedFactor <= 0)
        return 0;
    return (monotonicSeconds() - startSeconds) / settings.speedFactor;
}

}  // namespace drivesim
