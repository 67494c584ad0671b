// What the benchmark programs share: loopback sockets, whole writes, the
// protocol's reply lines, running a helper program. Each benchmark is one
// source file compiled on its own, so everything here is inline.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Connects to `port` on loopback, trying again while the server starts.
inline int connectTo(int port, int attempts = 300) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
}

// A listening socket on a free loopback port, which `port` receives.
inline int listenerOn(int& port, int backlog = SOMAXCONN) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    listen(listener, backlog);
    port = ntohs(address.sin_port);
    return listener;
}

// The backlog the daemon listens with: the kernel's largest, which a
// baseline server takes too.
inline int systemBacklog() {
    int backlog = SOMAXCONN;
    if (FILE* limit = fopen("/proc/sys/net/core/somaxconn", "re")) {
        if (fscanf(limit, "%d", &backlog) != 1 || backlog <= 0)
            backlog = SOMAXCONN;
        fclose(limit);
    }
    return backlog;
}

// A loopback port nobody listens on just now.
inline int freePort() {
    int port;
    close(listenerOn(port));
    return port;
}

inline void sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0)
            throw std::runtime_error("send failed");
        data += n;
        size -= static_cast<size_t>(n);
    }
}

inline void sendText(int fd, const std::string& text) {
    sendAll(fd, text.data(), text.size());
}

// Reads until a line starting with "OK " or "ERR " has arrived and returns
// everything read (the greeting, or a whole reply).
inline std::string readReply(int fd, int timeoutMs = 10000) {
    std::string text;
    char chunk[4096];
    for (;;) {
        size_t lineStart = text.rfind('\n', text.empty() ? 0 : text.size() - 2);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        if (!text.empty() && text.back() == '\n' &&
            (text.compare(lineStart, 3, "OK ") == 0 || text.compare(lineStart, 4, "ERR ") == 0))
            return text;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            throw std::runtime_error("no reply in time");
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            throw std::runtime_error("connection closed during a reply");
        text.append(chunk, static_cast<size_t>(n));
    }
}

// The last line of the next reply: the one starting with "OK" or "ERR".
inline std::string finalLine(int fd) {
    std::string line;
    for (char c; read(fd, &c, 1) == 1;) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
            return line;
        line.clear();
    }
    throw std::runtime_error("connection closed");
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// The configuration lines that point the daemon's tools at the drive
// simulator in BIN/sim and its root gate at BIN.
inline std::string simulatedToolItems(const std::string& bin) {
    std::string lines;
    for (const auto& [item, tool] : std::vector<std::pair<std::string, std::string>>{
             {"cdrecordSimulationPath", "cdrecord-dummy"},
             {"cdrdaoSimulationPath", "cdrdao-dummy"},
             {"mkisofsInternalPath", "mkisofs"},
             {"readcdInternalPath", "readcd"},
             {"growisofsSimulationPath", "growisofs-dummy"},
             {"growisofsPath", "growisofs"},
             {"dvd+rw-formatSimulationPath", "dvd+rw-format-dummy"},
             {"dvd+rw-formatPath", "dvd+rw-format"},
             {"dvd+rw-mediainfoPath", "dvd+rw-mediainfo"},
             {"setSchedulerPath", "setScheduler"},
             {"verifySimulationPath", "Dvlverify-dummy"},
             {"verifyPath", "Dvlverify-dummy"}})
        lines += item + " = " + bin + "/sim/" + tool + "\n";
    return lines + "rootGatePath = " + bin + "/DvlrootGate\n";
}

// Writes ROOT/etc/config-root, which names this process's user and group as
// the daemon's own.
inline void writeRootConfig(const std::string& root) {
    passwd* pw = getpwuid(getuid());
    group* gr = getgrgid(getgid());
    writeFile(root + "/etc/config-root", std::string("user = ") + (pw ? pw->pw_name : "root") +
                                             "\ngroup = " + (gr ? gr->gr_name : "root") + "\n");
}

// A benchmark's work tree: a new directory NAME-XXXXXX below `workDir` with
// the daemon's etc, log, spool, projects, export and sim and `extra`
// directories in it. Throws when it cannot be made.
inline std::string makeWorkTree(const std::string& workDir, const std::string& name,
                                const std::vector<std::string>& extra = {}) {
    std::string pattern = workDir + "/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a work directory below " + workDir);
    std::vector<std::string> dirs = {"etc", "log", "spool", "projects", "export", "sim"};
    dirs.insert(dirs.end(), extra.begin(), extra.end());
    for (const std::string& dir : dirs)
        mkdir((pattern + "/" + dir).c_str(), 0755);
    return pattern;
}

// Stops the daemon and removes the work tree after a run that went well and
// without DRAVNEL_BENCH_KEEP; otherwise says where the tree (its log) is.
inline void stopAndClean(pid_t daemon, const std::string& root, int status, const char* bench) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    if (status == 0 && !getenv("DRAVNEL_BENCH_KEEP")) {
        std::string remove = "rm -rf '" + root + "'";
        if (system(remove.c_str()) == 0)
            return;
    }
    fprintf(stderr, "%s: work tree kept in %s\n", bench, root.c_str());
}

// Starts the daemon `binary` in the foreground with its configuration in
// ROOT/etc and its output in ROOT/daemon.out, `env` added to its
// environment; returns its process id.
inline pid_t startDaemon(const std::string& binary, const std::string& root,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
    pid_t daemon = fork();
    if (daemon == 0) {
        if (!freopen((root + "/daemon.out").c_str(), "w", stdout))
            _exit(127);
        setenv("CONFIGDIR", (root + "/etc").c_str(), 1);
        setenv("pidFile", (root + "/Dravnel.pid").c_str(), 1);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        unsetenv("DravnelConfig");
        execl(binary.c_str(), binary.c_str(), "--fg", "--stdout", static_cast<char*>(nullptr));
        _exit(127);
    }
    return daemon;
}

// Runs argv[0] (a path) with the drive simulator's state in `simDir` and
// returns its wait status.
inline int run(const std::vector<std::string>& argv, const std::string& simDir) {
    pid_t child = fork();
    if (child == 0) {
        setenv("DRAVNEL_SIM_DIR", simDir.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

// A field of /proc/PID/status in its unit (kB for memory), -1 when absent.
inline long statusField(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string name = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0)
            return std::atol(line.c_str() + name.size());
    return -1;
}

// A baseline server: one loop that accepts, reads the first line, writes
// `greeting` and keeps the connection.
[[noreturn]] inline void plainGreetingServer(int listener, const std::string& greeting) {
    std::vector<int> held;
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') {
        }
        if (write(fd, greeting.data(), greeting.size()) < 0)
            perror("write");
        held.push_back(fd);
    }
}

// Protocol connections opened one after the other and kept open.
struct Greeted {
    double milliseconds = 0;
    std::vector<int> clients;
    std::string greeting;
};

// Opens `count` connections, each announcing the protocol and waiting for
// its greeting.
inline Greeted greetAll(int port, int count) {
    Greeted run;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = connectTo(port);
        sendText(fd, "DVLP\n");
        run.greeting = readReply(fd);
        run.clients.push_back(fd);
    }
    run.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return run;
}

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One figure measured in rounds, the daemon and its baseline taking turns
// (A B A B ...), so that a machine whose speed drifts compares runs made
// close together.
struct Rounds {
    std::vector<double> daemon, baseline;

    void add(double daemonFigure, double baselineFigure) {
        daemon.push_back(daemonFigure);
        baseline.push_back(baselineFigure);
    }

    // The per-round ratios, higher better for the daemon: daemon / baseline
    // for rates, baseline / daemon for times.
    std::vector<double> ratios(bool rates) const {
        std::vector<double> each;
        for (size_t i = 0; i < daemon.size() && i < baseline.size(); ++i) {
            const double d = rates ? daemon[i] : baseline[i];
            const double b = rates ? baseline[i] : daemon[i];
            each.push_back(b > 0 ? d / b : 0);
        }
        return each;
    }

    // The median of the per-round ratios.
    double ratio(bool rates) const { return median(ratios(rates)); }

    // Prints the medians and ranges of both figures and the spread of the
    // per-round ratios, then "ratio: X.XX" when `last` is set.
    void print(const std::string& daemonName, const std::string& baselineName,
               const std::string& unit, bool rates, bool last = true) const {
        auto range = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? std::pair<double, double>{0, 0}
                             : std::pair<double, double>{v.front(), v.back()};
        };
        const auto [dLow, dHigh] = range(daemon);
        const auto [bLow, bHigh] = range(baseline);
        const auto [rLow, rHigh] = range(ratios(rates));
        printf("%s: %.2f %s (median of %zu rounds, %.2f to %.2f)\n", daemonName.c_str(),
               median(daemon), unit.c_str(), daemon.size(), dLow, dHigh);
        printf("%s: %.2f %s (median of %zu rounds, %.2f to %.2f)\n", baselineName.c_str(),
               median(baseline), unit.c_str(), baseline.size(), bLow, bHigh);
        printf("per-round ratios from %.2f to %.2f\n", rLow, rHigh);
        if (last)
            printf("ratio: %.2f\n", ratio(rates));
        fflush(stdout);
    }
};

}  // namespace bench
