// Measures what many clients cost the daemon and how fast it serves them,
// on a working configuration (a simulated writer, an account):
// - resident memory and threads while 1000 (or CONNECTIONS) logged-in idle
//   protocol connections are held;
// - the time of 1000 parallel connects up to the greeting (the 99th
//   percentile), next to a plain accept loop with the daemon's backlog;
// - the rate of noop commands from 100 clients at once, next to a plain
//   thread-per-connection server giving the same answers.
// Connects and command rates run in rounds, daemon and baseline taking
// turns (default 5). The last line is the command rate's "ratio: X.XX"
// (daemon / baseline, median of the rounds).
//
//   connections BIN_DIR [CONNECTIONS [ROUNDS [SECONDS]]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;

using Clock = std::chrono::steady_clock;

constexpr int kCommandClients = 100;
// The account the clients log in with, its password stored as crypt(3) does.
const char* const kUser = "bench";
const char* const kPassword = "Bench-Pass-1";
const char* const kStoredPassword =
    "$6$benchsalt0123$gxYIp2CX7.jhMZUGioCKsnfYD0pZqhXcegSuVB.5U0jdONcaNnlLM77wB6lz3PoVgF2HLOZngBxE6"
    "Xj8Ajwd/.";

// Starts `count` non-blocking connects at once; each connection announces
// the protocol once it is up and counts until its greeting has arrived.
// Returns the times in milliseconds, sorted (30 s for one that failed).
std::vector<double> parallelConnects(int port, int count) {
    struct Attempt {
        int fd = -1;
        Clock::time_point started;
        bool announced = false;
        std::string received;
        double milliseconds = -1;
    };
    std::vector<Attempt> attempts(static_cast<size_t>(count));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (Attempt& a : attempts) {
        a.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (a.fd < 0)
            throw std::runtime_error("socket() failed (raise ulimit -n)");
        a.started = Clock::now();
        connect(a.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    int open = count;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (open > 0 && Clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<Attempt*> which;
        for (Attempt& a : attempts)
            if (a.milliseconds < 0) {
                waiting.push_back({a.fd, static_cast<short>(a.announced ? POLLIN : POLLOUT), 0});
                which.push_back(&a);
            }
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < waiting.size(); ++k) {
            if (!waiting[k].revents)
                continue;
            Attempt& a = *which[k];
            if (!a.announced) {
                a.announced = true;
                if (write(a.fd, "DVLP\n", 5) != 5) {
                    a.milliseconds = 30000;
                    --open;
                }
                continue;
            }
            char chunk[512];
            const ssize_t n = read(a.fd, chunk, sizeof chunk);
            if (n <= 0) {
                a.milliseconds = 30000;
                --open;
                continue;
            }
            a.received.append(chunk, static_cast<size_t>(n));
            const size_t last = a.received.rfind('\n', a.received.size() - 2);
            const size_t start = last == std::string::npos ? 0 : last + 1;
            if (a.received.back() != '\n')
                continue;
            // A refusal counts as a connect that failed.
            if (a.received.compare(start, 3, "OK ") == 0)
                a.milliseconds =
                    std::chrono::duration<double, std::milli>(Clock::now() - a.started).count();
            else if (a.received.compare(start, 3, "ERR") == 0)
                a.milliseconds = 30000;
            else
                continue;
            --open;
        }
    }
    std::vector<double> times;
    for (Attempt& a : attempts) {
        close(a.fd);
        times.push_back(a.milliseconds < 0 ? 30000 : a.milliseconds);
    }
    std::sort(times.begin(), times.end());
    return times;
}

double percentile(const std::vector<double>& sorted, double p) {
    size_t at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

// A greeted connection, logged in when `login` is set.
int client(int port, bool login) {
    int fd = connectTo(port);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sendText(fd, "DVLP\n");
    readReply(fd);
    if (login) {
        sendText(fd, std::string("login ") + kUser + " " + kPassword + "\n");
        const std::string reply = readReply(fd);
        if (reply.find("OK LOGIN completed") == std::string::npos)
            throw std::runtime_error("login: " + reply);
    }
    return fd;
}

// `clients` connections each sending noop and waiting for its answer for
// `seconds`; returns the answers per second.
double commandRate(int port, int clients, double seconds, bool login) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i)
        fds.push_back(client(port, login));
    std::atomic<bool> stop{false};
    std::atomic<long long> answers{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int fd : fds)
        threads.emplace_back([&, fd] {
            long long mine = 0;
            char reply[256];
            while (!stop.load(std::memory_order_relaxed)) {
                if (write(fd, "noop\n", 5) != 5) {
                    ++failures;
                    return;
                }
                // One short answer line ("OK "), read whole.
                size_t have = 0;
                while (have == 0 || reply[have - 1] != '\n') {
                    const ssize_t n = read(fd, reply + have, sizeof reply - have);
                    if (n <= 0 || have + static_cast<size_t>(n) >= sizeof reply) {
                        ++failures;
                        return;
                    }
                    have += static_cast<size_t>(n);
                }
                if (strncmp(reply, "OK", 2) != 0) {
                    ++failures;
                    return;
                }
                ++mine;
            }
            answers += mine;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds)
        close(fd);
    if (failures.load() > 0)
        throw std::runtime_error("noop clients failed: " + std::to_string(failures.load()));
    return static_cast<double>(answers.load()) / elapsed;
}

// The baseline for commands: a thread per connection that answers the
// first line with `greeting` and every later line with `answer`.
[[noreturn]] void threadPerConnectionServer(int listener, const std::string& greeting,
                                            const std::string& answer) {
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::thread([fd, greeting, answer] {
            char buffer[4096];
            bool greeted = false;
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                for (ssize_t i = 0; i < n; ++i)
                    if (buffer[i] == '\n') {
                        const std::string& text = greeted ? answer : greeting;
                        greeted = true;
                        if (write(fd, text.data(), text.size()) < 0)
                            break;
                    }
            }
            close(fd);
        }).detach();
    }
}

pid_t forkServer(int& port, int backlog, const std::function<void(int)>& serve) {
    int listener = listenerOn(port, backlog);
    pid_t server = fork();
    if (server == 0)
        serve(listener);
    close(listener);
    return server;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s BIN_DIR [CONNECTIONS [ROUNDS [SECONDS]]]\n", argv[0]);
        return 2;
    }
    const std::string bin = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
    const double seconds = argc > 4 ? std::atof(argv[4]) : 2.0;

    const std::string root = makeWorkTree("/tmp", "dravnel-bench");
    const std::string sim = root + "/sim";
    run({bin + "/sim/drivesimctl", "create", "sr0", "--dev", "0,0,0", "--vendor", "DRAVNEL",
         "--node", sim + "/dev-sr0"},
        sim);
    const int port = freePort();
    std::string config =
        "portNo = " + std::to_string(port) + "\nlogDir = " + root + "/log\nspoolDir = " + root +
        "/spool\nprojectsDir = " + root + "/projects\nexportDir = " + root +
        "/export\nmaxOpenConnections = " + std::to_string(count + kCommandClients + 10) +
        "\nlogLevel = 1\nsimulation = on\ndevices = 0,0,0(" + sim + "/dev-sr0)\n";
    config += simulatedToolItems(bin);
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts",
              std::string(kUser) + ":" + kStoredPassword + ":bench@example.org\n");
    chmod((root + "/etc/accounts").c_str(), 0600);
    writeRootConfig(root);

    const pid_t daemon = startDaemon(bin + "/Dravnel", root, {{"DRAVNEL_SIM_DIR", sim}});

    int status = 0;
    std::vector<pid_t> baselines;
    try {
        // The first connection tells when the daemon listens and what it
        // answers, which the baselines answer too.
        int first = client(port, true);
        sendText(first, "noop\n");
        const std::string answer = readReply(first);
        close(first);
        const std::string greeting = "OK connected\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long idleKB = statusField(daemon, "VmRSS");
        const long idleThreads = statusField(daemon, "Threads");
        std::vector<int> held;
        const auto holdStart = Clock::now();
        for (int i = 0; i < count; ++i)
            held.push_back(client(port, true));
        const double holdMs =
            std::chrono::duration<double, std::milli>(Clock::now() - holdStart).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long heldKB = statusField(daemon, "VmRSS");
        const long heldThreads = statusField(daemon, "Threads");
        for (int fd : held)
            close(fd);
        // Wait until the held connections' threads have gone.
        for (int i = 0; i < 100 && statusField(daemon, "Threads") > idleThreads + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        printf("%d logged-in idle protocol connections held (opened in %.1f ms)\n", count, holdMs);
        printf("daemon resident memory: %ld KB held, %ld KB before (%.1f KB per connection)\n",
               heldKB, idleKB, static_cast<double>(heldKB - idleKB) / count);
        printf("daemon threads: %ld held, %ld before\n", heldThreads, idleThreads);
        fflush(stdout);

        const int backlog = systemBacklog();
        int greetingPort = 0;
        baselines.push_back(forkServer(
            greetingPort, backlog, [&](int listener) { plainGreetingServer(listener, greeting); }));
        int commandPort = 0;
        baselines.push_back(forkServer(commandPort, backlog, [&](int listener) {
            threadPerConnectionServer(listener, greeting, answer);
        }));
        close(client(greetingPort, false));

        Rounds connects, commands;
        for (int round = 1; round <= rounds; ++round) {
            const std::vector<double> daemonTimes = parallelConnects(port, count);
            const std::vector<double> baselineTimes = parallelConnects(greetingPort, count);
            connects.add(percentile(daemonTimes, 0.99), percentile(baselineTimes, 0.99));
            const double daemonRate = commandRate(port, kCommandClients, seconds, true);
            const double baselineRate = commandRate(commandPort, kCommandClients, seconds, false);
            commands.add(daemonRate, baselineRate);
            printf(
                "round %d: connect p99 %.2f ms (baseline %.2f ms, daemon p50 %.2f, max %.2f); "
                "noop %.0f/s (baseline %.0f/s)\n",
                round, connects.daemon.back(), connects.baseline.back(),
                percentile(daemonTimes, 0.5), daemonTimes.back(), daemonRate, baselineRate);
            fflush(stdout);
        }
        printf("%d parallel connects up to the greeting, backlog %d on both sides:\n", count,
               backlog);
        connects.print("daemon connect p99", "plain accept loop connect p99", "ms", false, false);
        printf("connect ratio: %.2f\n", connects.ratio(false));
        printf("noop commands from %d clients, %.1f s per round:\n", kCommandClients, seconds);
        commands.print("daemon", "thread-per-connection server", "commands/s", true);
    } catch (const std::exception& e) {
        fprintf(stderr, "connections: %s (daemon output in %s/daemon.out)\n", e.what(),
                root.c_str());
        status = 1;
    }
    for (pid_t baseline : baselines) {
        kill(baseline, SIGKILL);
        waitpid(baseline, nullptr, 0);
    }
    stopAndClean(daemon, root, status, "connections");
    return status;
}
