// Measures what many clients cost the daemon and how fast it lets them in:
// resident memory and threads while 1000 (or CONNECTIONS) idle protocol
// connections are held, and the connect time of 1000 parallel connects (the
// 99th percentile), next to the plain accept loop of bench/idle_connections.
// The last line is "ratio: X.XX", baseline p99 / daemon p99.
//
//   connections DRAVNEL_BINARY [CONNECTIONS]
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;

using Clock = std::chrono::steady_clock;

// Starts `count` non-blocking connects at once and returns each one's time
// until the connection was established, in milliseconds, sorted. Each
// connection sends "DVLP" once it is up.
std::vector<double> parallelConnects(int port, int count) {
    std::vector<int> fds;
    std::vector<Clock::time_point> started;
    std::vector<double> times(static_cast<size_t>(count), -1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("socket() failed (raise ulimit -n)");
        started.push_back(Clock::now());
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fds.push_back(fd);
    }
    int open = count;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (open > 0 && Clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<int> index;
        for (int i = 0; i < count; ++i)
            if (times[static_cast<size_t>(i)] < 0) {
                waiting.push_back({fds[static_cast<size_t>(i)], POLLOUT, 0});
                index.push_back(i);
            }
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        auto now = Clock::now();
        for (size_t k = 0; k < waiting.size(); ++k)
            if (waiting[k].revents) {
                size_t i = static_cast<size_t>(index[k]);
                times[i] = std::chrono::duration<double, std::milli>(now - started[i]).count();
                --open;
                // Announce the protocol, as a client does, so an accept loop
                // that reads the first line goes on to the next connection.
                if (write(fds[i], "DVLP\n", 5) != 5)
                    times[i] = 30000;
            }
    }
    for (int fd : fds)
        close(fd);
    for (double& t : times)
        if (t < 0)
            t = 30000;
    std::sort(times.begin(), times.end());
    return times;
}

double percentile(const std::vector<double>& sorted, double p) {
    size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DRAVNEL_BINARY [CONNECTIONS]\n", argv[0]);
        return 2;
    }
    const std::string binary = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;

    char pattern[] = "/tmp/dravnel-bench-XXXXXX";
    const std::string root = mkdtemp(pattern);
    for (const char* dir : {"etc", "log", "spool", "projects", "export"})
        mkdir((root + "/" + dir).c_str(), 0755);
    const int port = freePort();
    writeFile(
        root + "/etc/config",
        "portNo = " + std::to_string(port) + "\nlogDir = " + root + "/log\nspoolDir = " + root +
            "/spool\nprojectsDir = " + root + "/projects\nexportDir = " + root +
            "/export\nmaxOpenConnections = " + std::to_string(count + 10) + "\nlogLevel = 1\n");
    writeRootConfig(root);

    const pid_t daemon = startDaemon(binary, root);

    int status = 0;
    try {
        // The first connection only tells when the daemon listens.
        close(greetAll(port, 1).clients[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long idleKB = statusField(daemon, "VmRSS");
        const long idleThreads = statusField(daemon, "Threads");
        Greeted held = greetAll(port, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long heldKB = statusField(daemon, "VmRSS");
        const long heldThreads = statusField(daemon, "Threads");
        for (int fd : held.clients)
            close(fd);
        // Wait until the held connections' threads have gone.
        for (int i = 0; i < 100 && statusField(daemon, "Threads") > idleThreads + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::vector<double> daemonTimes = parallelConnects(port, count);

        // The accept loop of bench/idle_connections, backlog 5 included.
        int plainPort = 0;
        int listener = listenerOn(plainPort, 5);
        pid_t plain = fork();
        if (plain == 0)
            plainGreetingServer(listener, held.greeting);
        close(listener);
        close(greetAll(plainPort, 1).clients[0]);
        const std::vector<double> baselineTimes = parallelConnects(plainPort, count);
        kill(plain, SIGKILL);
        waitpid(plain, nullptr, 0);

        const double daemonP99 = percentile(daemonTimes, 0.99);
        const double baselineP99 = percentile(baselineTimes, 0.99);
        auto slow = [](const std::vector<double>& times) {
            return std::count_if(times.begin(), times.end(), [](double t) { return t >= 1000; });
        };
        printf("%d idle protocol connections held (greeted in %.1f ms)\n", count,
               held.milliseconds);
        printf("daemon resident memory: %ld KB held, %ld KB before (%.1f KB per connection)\n",
               heldKB, idleKB, static_cast<double>(heldKB - idleKB) / count);
        printf("daemon threads: %ld held, %ld before\n", heldThreads, idleThreads);
        printf("%d parallel connects, connect time in ms:\n", count);
        printf("daemon:   p50 %8.2f   p99 %8.2f   max %8.2f   >= 1 s: %ld\n",
               percentile(daemonTimes, 0.5), daemonP99, daemonTimes.back(), slow(daemonTimes));
        printf("baseline: p50 %8.2f   p99 %8.2f   max %8.2f   >= 1 s: %ld\n",
               percentile(baselineTimes, 0.5), baselineP99, baselineTimes.back(),
               slow(baselineTimes));
        printf("ratio: %.2f\n", baselineP99 / std::max(daemonP99, 0.001));
    } catch (const std::exception& e) {
        fprintf(stderr, "connections: %s\n", e.what());
        status = 1;
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::string remove = "rm -rf '" + root + "'";
    if (system(remove.c_str()) != 0)
        status = 1;
    return status;
}
