/*
 * Sets the scheduling policy and priority of a running process. Bad arguments return 2, and a
 * missing process or a failed change returns 1.
 */
#include "SchedulerTool.h"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "Console.h"
#include "Text.h"

namespace drivesim {

int SchedulerTool::run(const std::vector<std::string>& args) const {
    const char* usage = "Usage: setScheduler pid RR|FIFO|OTHER priority\n";
    if (args.size() != 3) {
        Console::err(usage);
        return 2;
    }
    auto pid = parseInteger(args[0]);
    auto priority = parseInteger(args[2]);
    // An unknown policy name becomes -1, which the check below rejects together with unreadable
    // numbers.
    int policy;
    if (args[1] == "RR")
        policy = SCHED_RR;
    else if (args[1] == "FIFO")
        policy = SCHED_FIFO;
    else if (args[1] == "OTHER")
        policy = SCHED_OTHER;
    else
        policy = -1;
    if (!pid || *pid <= 0 || !priority || policy < 0) {
        Console::err(usage);
        return 2;
    }
    // The allowed range depends on the policy: on Linux RR and FIFO take 1 to 99, OTHER only 0.
    int low = sched_get_priority_min(policy), high = sched_get_priority_max(policy);
    if (*priority < low || *priority > high) {
        Console::err(strf("setScheduler: priority %lld is outside %d..%d\n",
                          static_cast<long long>(*priority), low, high));
        return 2;
    }
    // Signal 0 delivers nothing and only tests that the process exists.
    if (kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) {
        Console::err(strf("setScheduler: no process %lld\n", static_cast<long long>(*pid)));
        return 1;
    }
    sched_param param{};
    param.sched_priority = static_cast<int>(*priority);
    // A refusal for lack of privilege is tolerated, so the run still returns 0 with the scheduling
    // unchanged.
    if (sched_setscheduler(static_cast<pid_t>(*pid), policy, &param) != 0 && errno != EPERM) {
        Console::err(std::string("setScheduler: ") + strerror(errno) + "\n");
        return 1;
    }
    return 0;
}

}  // namespace drivesim
