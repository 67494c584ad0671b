// setScheduler PID POLICY PRIORITY: gives a process a real-time scheduling
// policy (RR or FIFO, or OTHER). Without the right to do so the simulation
// accepts the request, since the burn it serves is simulated too.
#pragma once

#include <string>
#include <vector>

namespace drivesim {

class SchedulerTool {
public:
    int run(const std::vector<std::string>& args) const;
};

}  // namespace drivesim
