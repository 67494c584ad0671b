// setScheduler: gives one process a scheduling policy and priority, so the
// daemon's image builder keeps pace with the writer. Installed set-user-id
// root and executable by the daemon's group only.
//
// Run by root it acts on any process. Run by anyone else it acts only on a
// process that is a direct child of its own parent (the daemon runs it beside
// the image builder it started) and whose real user is the caller's; every
// other process is refused. It clears its environment and runs nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

enum Status { Done = 0, Failed = 1, Usage = 2, Refused = 3 };

void printUsage() {
    fputs(
        "Usage: setScheduler PID RR|FIFO|OTHER PRIORITY\n"
        "  sets the scheduling policy and priority of process PID; the priority must lie\n"
        "  in the policy's range (RR and FIFO 1..99, OTHER 0). Run by a user other than\n"
        "  root, PID must be a child of the caller's parent owned by the caller.\n"
        "Exit status: 0 done, 1 failed, 2 usage, 3 process refused\n",
        stderr);
}

Status usageError(const std::string& why) {
    fprintf(stderr, "setScheduler: %s\n", why.c_str());
    printUsage();
    return Usage;
}

Status failure(Status status, const std::string& why) {
    fprintf(stderr, "setScheduler: %s\n", why.c_str());
    return status;
}

// A decimal number of digits only (no sign, no blanks) up to `limit`.
std::optional<long> digitsValue(const char* text, long limit) {
    if (!*text || strlen(text) > 10)
        return std::nullopt;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return std::nullopt;
        value = value * 10 + (*p - '0');
    }
    if (value > limit)
        return std::nullopt;
    return value;
}

std::optional<int> policyNamed(const std::string& name) {
    if (name == "RR")
        return SCHED_RR;
    if (name == "FIFO")
        return SCHED_FIFO;
    if (name == "OTHER")
        return SCHED_OTHER;
    return std::nullopt;
}

// A set-user-id program started with standard descriptors closed would hand
// them to the first files it opens; point missing ones at /dev/null.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", O_RDWR) != fd)
                _exit(Failed);
        }
    }
}

// The parent and the real user of the process whose /proc directory is open
// as `procDir`. Reading through the directory descriptor keeps to the process
// that had the pid when it was opened: once that process is gone the read
// fails, even if the pid is given to another one.
struct Owner {
    pid_t parent = -1;
    uid_t realUser = 0;
};

std::optional<Owner> ownerOf(int procDir) {
    int fd = openat(procDir, "status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (n < 0)
        return std::nullopt;
    // The kernel escapes the one free-form field (Name), so every line
    // starting with a key is that key's own.
    auto field = [&text](const char* key) -> std::optional<long> {
        std::string prefix = std::string("\n") + key + ":\t";
        size_t at = text.find(prefix);
        if (at == std::string::npos)
            return std::nullopt;
        size_t start = at + prefix.size();
        size_t end = text.find_first_not_of("0123456789", start);
        return digitsValue(text.substr(start, end - start).c_str(), INT_MAX);
    };
    auto parent = field("PPid");
    auto realUser = field("Uid");
    if (!parent || !realUser)
        return std::nullopt;
    return Owner{static_cast<pid_t>(*parent), static_cast<uid_t>(*realUser)};
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

Status run(int argc, char** argv, uid_t caller, pid_t callerParent) {
    if (argc != 4)
        return usageError("three arguments expected");
    auto pid = digitsValue(argv[1], INT_MAX);
    if (!pid || *pid == 0)
        return usageError(std::string("not a process id: ") + argv[1]);
    auto policy = policyNamed(argv[2]);
    if (!policy)
        return usageError(std::string("unknown policy ") + argv[2]);
    auto priority = digitsValue(argv[3], INT_MAX);
    if (!priority)
        return usageError(std::string("not a priority: ") + argv[3]);
    const int lowest = sched_get_priority_min(*policy);
    const int highest = sched_get_priority_max(*policy);
    if (*priority < lowest || *priority > highest)
        return usageError(std::string("priority ") + argv[3] + " is outside " +
                          std::to_string(lowest) + ".." + std::to_string(highest) + " of " +
                          argv[2]);

    const std::string procPath = std::string("/proc/") + argv[1];
    Descriptor procDir(open(procPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (procDir.get() < 0)
        return failure(Failed, std::string("no process ") + argv[1]);

    if (caller != 0) {
        auto owner = ownerOf(procDir.get());
        if (!owner)
            return failure(Failed, std::string("no process ") + argv[1]);
        if (owner->parent != callerParent)
            return failure(Refused, std::string("refused process ") + argv[1] +
                                        ": not a child of the calling process");
        if (owner->realUser != caller)
            return failure(Refused, std::string("refused process ") + argv[1] +
                                        ": it belongs to another user");
    }

    sched_param parameter{};
    parameter.sched_priority = static_cast<int>(*priority);
    if (sched_setscheduler(static_cast<pid_t>(*pid), *policy, &parameter) != 0)
        return failure(Failed, std::string("cannot set the scheduler of process ") + argv[1] +
                                   ": " + strerror(errno));
    // The process checked above must still be the one the pid names.
    if (caller != 0 && !ownerOf(procDir.get()))
        return failure(Failed, std::string("process ") + argv[1] + " ended meanwhile");
    return Done;
}

}  // namespace

int main(int argc, char** argv) {
    const uid_t caller = getuid();
    const pid_t callerParent = getppid();
    openStandardDescriptors();
    clearenv();
    return run(argc, argv, caller, callerParent);
}
