// Drive time. Every duration a real drive would need (seconds at its speed)
// is scaled by the speed factor: 1 is real time, 0.05 a twenty times faster
// demo, 0 instant for tests.
#pragma once

#include <cstdint>

namespace drivesim {

class SimClock {
public:
    explicit SimClock(double factor) : scale(factor < 0 ? 0 : factor) {}
    double factor() const { return scale; }
    // Waits `seconds` of drive time. Returns false when a stop signal arrived
    // (see StopSignal) before the time was up.
    bool wait(double seconds) const;
    // Milliseconds since the epoch (wall clock).
    static int64_t nowMs();

private:
    double scale;
};

}  // namespace drivesim
