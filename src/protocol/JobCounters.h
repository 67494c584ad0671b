// Counts of the recording jobs finished since the daemon started, by kind and
// result, and the bytes they wrote: the counters of /metrics. Process-wide
// and lock-free readers; nothing is read back from the history.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

class JobCounters {
public:
    // The kinds of job as the history's type letters name them.
    enum Kind { kData, kAudio, kImage, kCopy };
    enum Medium { kCD, kDVD };
    static constexpr size_t kKinds = 4;
    static constexpr size_t kMedia = 2;

    static JobCounters& instance();

    // Counts one finished job from its history type letters ("S", "A", "I",
    // "C", each with "D" for a DVD) and whether it succeeded; a success adds
    // `bytes` to the bytes written. Unknown letters count as data.
    void finished(const std::string& types, bool ok, long long bytes);

    long long jobs(Kind kind, Medium medium, bool ok) const;
    long long bytesWritten() const { return written.load(); }

    static const char* kindName(Kind kind);
    static const char* mediumName(Medium medium);

    // For tests: every counter back to 0.
    void clear();

private:
    JobCounters() = default;
    static size_t slot(Kind kind, Medium medium, bool ok) {
        return (static_cast<size_t>(kind) * kMedia + static_cast<size_t>(medium)) * 2 +
               (ok ? 1 : 0);
    }

    std::array<std::atomic<long long>, kKinds * kMedia * 2> counts{};
    std::atomic<long long> written{0};
};
