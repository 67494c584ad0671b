// Uploads a tree of many files with dvl into the daemon's spool, and the same
// tree with tar over a plain loopback socket into a directory on the same
// disk, alternating five rounds each, and prints both times and the ratio
// (copy time / dvl time).
//
//   client BIN_DIR WORK_DIR [MEBIBYTES] [FILES]
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// Runs argv with its standard input and output on the given descriptors.
pid_t spawn(const std::vector<std::string>& argv, int in, int out,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    pid_t child = fork();
    if (child == 0) {
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return child;
}

int waitFor(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// tar -c of the tree into a socket, tar -x on the other end into `dest`.
double tarCopy(const std::string& tree, const std::string& dest) {
    mkdir(dest.c_str(), 0755);
    int port;
    int listener = listenerOn(port);
    const auto start = Clock::now();
    pid_t receiver = fork();
    if (receiver == 0) {
        int fd = accept(listener, nullptr, nullptr);
        dup2(fd, 0);
        execlp("tar", "tar", "-x", "-f", "-", "-C", dest.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(listener);
    int fd = connectTo(port);
    pid_t sender = spawn({"tar", "-c", "-f", "-", "-C", tree, "."}, -1, fd);
    close(fd);
    if (waitFor(sender) != 0 || waitFor(receiver) != 0)
        throw std::runtime_error("tar copy failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double dvlUpload(const std::string& dvl, int port, const std::string& tree, const std::string& name) {
    const auto start = Clock::now();
    int devnull = open("/dev/null", O_WRONLY);
    pid_t child = spawn({dvl, "--server", "127.0.0.1:" + std::to_string(port), "-q", "upload", "--session",
                         name, tree},
                        -1, devnull);
    close(devnull);
    if (waitFor(child) != 0)
        throw std::runtime_error("dvl upload failed");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

constexpr int kRounds = 5;

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s BIN_DIR WORK_DIR [MEBIBYTES] [FILES]\n", argv[0]);
        return 2;
    }
    const std::string bin = argv[1];
    const long long total = (argc > 3 ? std::atoll(argv[3]) : 1024) * 1048576LL;
    const int files = argc > 4 ? std::atoi(argv[4]) : 2000;
    const std::string root = makeWorkTree(argv[2], "dravnel-client", {"plain", "tree"});
    const std::string sim = root + "/sim";
    run({bin + "/sim/drivesimctl", "create", "sr0", "--dev", "0,0,0", "--vendor", "DRAVNEL", "--node",
         sim + "/dev-sr0"},
        sim);

    // The tree: `files` files in 20 directories, `total` bytes in all.
    const long long each = total / files;
    std::vector<char> bytes(static_cast<size_t>(each));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    for (int f = 0; f < files; ++f) {
        const std::string dir = root + "/tree/d" + std::to_string(f % 20);
        mkdir(dir.c_str(), 0755);
        bytes[0] = static_cast<char>(f);
        int fd = open((dir + "/file" + std::to_string(f) + ".bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sendAll(fd, bytes.data(), bytes.size());
        close(fd);
    }

    const int port = freePort();
    std::string config = "portNo = " + std::to_string(port) + "\nlogDir = " + root + "/log\nspoolDir = " + root +
                         "/spool\nprojectsDir = " + root + "/projects\nexportDir = " + root +
                         "/export\nlogLevel = 1\nremoveSessions = on\n" +
                         "maxMBytesPerSession = " + std::to_string(total / 1048576 * 2 + 16) +
                         "\nmaxMBytesInSpoolDir = " + std::to_string(total / 1048576 * 4 + 64) +
                         "\nreservedMBytes = 0\nsimulation = on\ndevices = 0,0,0(" + sim + "/dev-sr0)\n";
    config += simulatedToolItems(bin);
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts", "");
    writeRootConfig(root);
    const pid_t daemon = startDaemon(bin + "/Dravnel", root, {{"DRAVNEL_SIM_DIR", sim}, {"DRAVNEL_SIM_SPEED", "0"}});
    close(connectTo(port));

    int status = 0;
    try {
        std::vector<double> ratios, tarTimes, dvlTimes;
        for (int round = 0; round < kRounds; ++round) {
            sync();
            const std::string dest = root + "/plain/r" + std::to_string(round);
            const double tarTime = tarCopy(root + "/tree", dest);
            run({"/bin/rm", "-rf", dest}, sim);
            sync();
            const double dvlTime = dvlUpload(bin + "/dvl", port, root + "/tree", "round" + std::to_string(round));
            sync();
            tarTimes.push_back(tarTime);
            dvlTimes.push_back(dvlTime);
            ratios.push_back(tarTime / dvlTime);
        }
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::sort(tarTimes.begin(), tarTimes.end());
        std::sort(dvlTimes.begin(), dvlTimes.end());
        printf("tree: %d files, %lld bytes\n", files, each * files);
        const size_t middle = ratios.size() / 2;
        printf("tar over a socket: %.2f s (median of %d, %.2f to %.2f)\n", tarTimes[middle],
               kRounds, tarTimes.front(), tarTimes.back());
        printf("dvl upload: %.2f s (median of %d, %.2f to %.2f)\n", dvlTimes[middle], kRounds,
               dvlTimes.front(), dvlTimes.back());
        printf("per-round ratios:");
        for (double r : ratios)
            printf(" %.2f", r);
        printf(" (spread %.2f to %.2f)\n", sorted.front(), sorted.back());
        printf("ratio: %.2f\n", sorted[middle]);
    } catch (const std::exception& e) {
        fprintf(stderr, "client: %s (daemon output in %s/daemon.out)\n", e.what(), root.c_str());
        status = 1;
    }
    stopAndClean(daemon, root, status, "client");
    return status;
}
