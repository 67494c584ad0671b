// Holds many idle protocol connections open on a running daemon and reports
// the time to accept and greet all of them and the daemon's resident memory,
// next to a plain accept-and-write loop serving the same greeting.
//
//   idle_connections DRAVNEL_BINARY [CONNECTIONS]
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DRAVNEL_BINARY [CONNECTIONS]\n", argv[0]);
        return 2;
    }
    const std::string binary = argv[1];
    const int count = argc > 2 ? std::atoi(argv[2]) : 200;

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
        Greeted served = greetAll(port, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long heldKB = statusField(daemon, "VmRSS");

        // The daemon's backlog, so that the figure is not the backlog's size.
        int plainPort = 0;
        int listener = listenerOn(plainPort, systemBacklog());
        pid_t plain = fork();
        if (plain == 0)
            plainGreetingServer(listener, served.greeting);
        close(listener);
        Greeted baseline = greetAll(plainPort, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long plainKB = statusField(plain, "VmRSS");
        kill(plain, SIGKILL);
        waitpid(plain, nullptr, 0);

        printf("%d idle protocol connections, greeting of %zu bytes each\n", count,
               served.greeting.size());
        printf(
            "daemon:   accept and greet all: %8.1f ms   resident memory %7ld KB (%ld KB "
            "before)\n",
            served.milliseconds, heldKB, idleKB);
        printf("baseline: accept and greet all: %8.1f ms   resident memory %7ld KB\n",
               baseline.milliseconds, plainKB);
        printf("ratio daemon/baseline: time %.2f, memory %.2f\n",
               served.milliseconds / baseline.milliseconds,
               static_cast<double>(heldKB) / static_cast<double>(plainKB));
        for (int fd : served.clients)
            close(fd);
        for (int fd : baseline.clients)
            close(fd);
    } catch (const std::exception& e) {
        fprintf(stderr, "idle_connections: %s\n", e.what());
        status = 1;
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::string remove = "rm -rf '" + root + "'";
    if (system(remove.c_str()) != 0)
        status = 1;
    return status;
}
