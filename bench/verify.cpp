// A disc image uploaded as a session's track, burned onto a simulated drive
// with verification on; the figure is the daemon's verify job (from its
// "HINT verifying" to the final line), which compares the track file with
// the written disc. The baseline compares the same two files with `cmp`.
// When run as root, the page cache is dropped before each side reads, so
// both read cold: for the daemon as its verify starts (the time the drop
// takes counts against it), for cmp before it starts. Rounds take turns
// (default 5);
// prints both times, their ranges and the median of the per-round ratios
// (baseline time / daemon time) as the last line.
//
//   verify BIN_DIR WORK_DIR IMAGE_FILE [ROUNDS]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Writes dirty pages and drops the page cache; false when not allowed.
bool dropCaches() {
    sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    return static_cast<bool>(drop);
}

// Reads lines until one is `line` or final; returns the line found.
std::string lineUntil(int fd, const std::string& wanted) {
    std::string line;
    for (char c; read(fd, &c, 1) == 1;) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line == wanted || line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
            return line;
        line.clear();
    }
    throw std::runtime_error("connection closed");
}

// The track001.iso of the session directory below `spool` modified last.
std::string newestTrack(const std::string& spool) {
    std::string newest;
    timespec newestTime{};
    if (DIR* dir = opendir(spool.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string path = spool + "/" + entry->d_name + "/track001.iso";
            struct stat info {};
            if (entry->d_name[0] == '.' || stat(path.c_str(), &info) != 0)
                continue;
            if (newest.empty() || info.st_mtim.tv_sec > newestTime.tv_sec ||
                (info.st_mtim.tv_sec == newestTime.tv_sec &&
                 info.st_mtim.tv_nsec > newestTime.tv_nsec)) {
                newest = path;
                newestTime = info.st_mtim;
            }
        }
        closedir(dir);
    }
    if (newest.empty())
        throw std::runtime_error("no track001.iso in " + spool);
    return newest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s BIN_DIR WORK_DIR IMAGE_FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string bin = argv[1];
    const std::string imagePath = argv[3];
    const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
    std::ifstream imageIn(imagePath, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(imageIn)),
                            std::istreambuf_iterator<char>());
    const std::string root = makeWorkTree(argv[2], "dravnel-verify");
    const std::string sim = root + "/sim";
    // The simulated drive reads and writes without pacing.
    setenv("DRAVNEL_SIM_SPEED", "0", 1);
    run({bin + "/sim/drivesimctl", "create", "sr0", "--dev", "0,0,0", "--vendor", "DRAVNEL",
         "--node", sim + "/dev-sr0"},
        sim);
    const int port = freePort();
    const long long megabytes = static_cast<long long>(image.size() >> 20) + 16;
    std::string config =
        "portNo = " + std::to_string(port) + "\nlogDir = " + root + "/log\nspoolDir = " + root +
        "/spool\nprojectsDir = " + root + "/projects\nexportDir = " + root +
        "/export\nlogLevel = 1\nverify = 2\nmaxMBytesPerSession = " +
        std::to_string(megabytes * 2) +
        "\nmaxMBytesInSpoolDir = " + std::to_string(megabytes * (rounds + 2)) +
        "\nreservedMBytes = 0\nimageOnTheFly = on\nejectOnReservation = off\nsimulation = on\n"
        "devices = 0,0,0(" +
        sim + "/dev-sr0)\n";
    config += simulatedToolItems(bin);
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts", "");
    writeRootConfig(root);

    const pid_t daemon =
        startDaemon(bin + "/Dravnel", root, {{"DRAVNEL_SIM_DIR", sim}, {"DRAVNEL_SIM_SPEED", "0"}});
    int status = 0;
    try {
        int fd = connectTo(port);
        sendText(fd, "DVLP\n");
        if (finalLine(fd) != "OK connected")
            throw std::runtime_error("no greeting");
        sendText(fd, "setProtocol 4\n");
        finalLine(fd);
        bool cold = true;
        Rounds times;
        for (int round = 1; round <= rounds; ++round) {
            run({bin + "/sim/drivesimctl", "insert", "sr0", "CD-R"}, sim);
            sendText(fd, "newSession\n");
            if (std::string reply = finalLine(fd); reply.rfind("OK", 0) != 0)
                throw std::runtime_error("newSession: " + reply);
            sendText(fd, "putTrack iso " + std::to_string(image.size()) + "\n");
            sendAll(fd, image.data(), image.size());
            if (std::string reply = finalLine(fd); reply != "OK file stored")
                throw std::runtime_error("putTrack: " + reply);
            sendText(fd, "setVerify\n");
            if (std::string reply = finalLine(fd); reply.rfind("OK", 0) != 0)
                throw std::runtime_error("setVerify: " + reply);
            sendText(fd, "burnSession\n");
            if (std::string seen = lineUntil(fd, "HINT verifying"); seen != "HINT verifying")
                throw std::runtime_error("burnSession before verifying: " + seen);
            // The disc just written and the track leave the cache as the
            // verify starts; the time of that counts against the daemon.
            const auto start = Clock::now();
            cold = dropCaches() && cold;
            const std::string reply = lineUntil(fd, "");
            const double daemonTime = seconds(Clock::now() - start);
            if (reply.rfind("OK", 0) != 0)
                throw std::runtime_error("burnSession: " + reply);

            // The same two files: the session's track and the disc.
            const std::string trackPath = newestTrack(root + "/spool");
            cold = dropCaches() && cold;
            const auto baselineStart = Clock::now();
            if (run({"/usr/bin/cmp", "-n", std::to_string(image.size()), trackPath,
                     sim + "/dev-sr0"},
                    sim) != 0)
                throw std::runtime_error("cmp finds the disc unlike " + trackPath);
            times.add(daemonTime, seconds(Clock::now() - baselineStart));
            printf("round %d: the daemon's verify %.3f s, cmp %.3f s\n", round, times.daemon.back(),
                   times.baseline.back());
            fflush(stdout);
            unlink(trackPath.c_str());
        }
        sendText(fd, "quit\n");
        close(fd);
        printf("image: %zu bytes; page cache %s before each side\n", image.size(),
               cold ? "dropped" : "not dropped (not root): both read from the cache");
        times.print("verify job of Dravnel", "cmp of the track and the disc", "s", false);
    } catch (const std::exception& e) {
        fprintf(stderr, "verify: %s (daemon output in %s/daemon.out)\n", e.what(), root.c_str());
        status = 1;
    }
    stopAndClean(daemon, root, status, "verify");
    return status;
}
