// Uploads one file with putFile over loopback into the daemon's spool and
// the same bytes through a plain socket-to-file copy onto the same disk, in
// rounds taking turns (default 5), and prints both rates, their spread and
// the median of the per-round ratios.
//
//   upload BIN_DIR WORK_DIR [MEBIBYTES [ROUNDS]]
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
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
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;

using Clock = std::chrono::steady_clock;
// 1 MiB, used both for the pattern sent and for the buffer of the plain copy.
constexpr size_t kPiece = 1 << 20;

// Sends `total` bytes of the pattern in pieces.
void sendBytes(int fd, const std::vector<char>& pattern, long long total) {
    for (long long sent = 0; sent < total;) {
        // The last piece is cut to what is left: 2500000 bytes go out as 1048576, 1048576 and
        // 402848. The explicit long long settles the mix of size_t and long long.
        size_t n = static_cast<size_t>(std::min<long long>(pattern.size(), total - sent));
        sendAll(fd, pattern.data(), n);
        sent += static_cast<long long>(n);
    }
}

// The baseline: accepts one connection; for each line holding a byte
// count, copies that many bytes into a new file `file`, closes it and
// answers "OK"; ends with the connection.
[[noreturn]] void plainCopy(int listener, const std::string& file) {
    int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(kPiece);
    for (;;) {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        if (line.empty())
            _exit(0);
        long long remaining = std::atoll(line.c_str());
        int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        while (remaining > 0) {
            ssize_t n = read(fd, buffer.data(), std::min<long long>(buffer.size(), remaining));
            if (n <= 0)
                _exit(1);
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w <= 0)
                    _exit(1);
                done += w;
            }
            remaining -= n;
        }
        close(out);
        unlink(file.c_str());
        sendText(fd, "OK copied\n");
    }
}

// 1073741824 bytes in 2 seconds give 512.0.
double mibPerSecond(long long bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s BIN_DIR WORK_DIR [MEBIBYTES [ROUNDS]]\n", argv[0]);
        return 2;
    }
    const std::string bin = argv[1];
    const long long total = (argc > 3 ? std::atoll(argv[3]) : 1024) * 1048576LL;
    const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
    const int files = static_cast<int>(std::max<long long>(1, (256LL << 20) / total));
    // A session counts what was removed from it too.
    const long long sessionMB = total / 1048576 * files * rounds + 16;
    const std::string root = makeWorkTree(argv[2], "dravnel-upload", {"plain"});
    const std::string sim = root + "/sim";
    run({bin + "/sim/drivesimctl", "create", "sr0", "--dev", "0,0,0", "--vendor", "DRAVNEL",
         "--node", sim + "/dev-sr0"},
        sim);

    const int port = freePort();
    std::string config =
        "portNo = " + std::to_string(port) + "\nlogDir = " + root + "/log\nspoolDir = " + root +
        "/spool\nprojectsDir = " + root + "/projects\nexportDir = " + root +
        "/export\nlogLevel = 1\n" + "maxMBytesPerSession = " + std::to_string(sessionMB) +
        "\nmaxMBytesInSpoolDir = " + std::to_string(sessionMB * 2 + 64) +
        "\nreservedMBytes = 0\nsimulation = on\ndevices = 0,0,0(" + sim + "/dev-sr0)\n";
    config += simulatedToolItems(bin);
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts", "");
    writeRootConfig(root);

    const pid_t daemon =
        startDaemon(bin + "/Dravnel", root, {{"DRAVNEL_SIM_DIR", sim}, {"DRAVNEL_SIM_SPEED", "0"}});

    std::vector<char> bytes(kPiece);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    int status = 0;
    try {
        int fd = connectTo(port);
        sendText(fd, "DVLP\n");
        std::string greeting = finalLine(fd);
        if (greeting != "OK connected")
            throw std::runtime_error("greeting: " + greeting);
        sendText(fd, "setProtocol 4\n");
        finalLine(fd);
        sendText(fd, "newSession\n");
        finalLine(fd);

        // The baseline keeps its connection, as the daemon's session does.
        int plainPort;
        int listener = listenerOn(plainPort);
        pid_t plain = fork();
        if (plain == 0)
            plainCopy(listener, root + "/plain/copy.bin");
        close(listener);
        int pfd = connectTo(plainPort);

        // Rounds alternating daemon and baseline, each after a sync so that
        // neither side pays for the other's dirty pages; a round moves at
        // least 256 MiB per side, so small files are sent several times.
        Rounds rates;
        for (int round = 0; round < rounds; ++round) {
            sync();
            Clock::duration daemonTime{};
            for (int i = 0; i < files; ++i) {
                const auto start = Clock::now();
                sendText(fd, "putFile big.bin " + std::to_string(total) + " 644 0\n");
                sendBytes(fd, bytes, total);
                std::string reply = finalLine(fd);
                daemonTime += Clock::now() - start;
                if (reply != "OK file stored")
                    throw std::runtime_error("putFile: " + reply);
                sendText(fd, "remove big.bin\n");
                finalLine(fd);
            }
            sync();
            Clock::duration plainTime{};
            for (int i = 0; i < files; ++i) {
                const auto start = Clock::now();
                sendText(pfd, std::to_string(total) + "\n");
                sendBytes(pfd, bytes, total);
                finalLine(pfd);
                plainTime += Clock::now() - start;
            }
            rates.add(mibPerSecond(total * files, daemonTime),
                      mibPerSecond(total * files, plainTime));
            printf("round %d: putFile %.1f MiB/s, plain copy %.1f MiB/s\n", round + 1,
                   rates.daemon.back(), rates.baseline.back());
            fflush(stdout);
        }
        close(pfd);
        waitpid(plain, nullptr, 0);
        sendText(fd, "quit\n");
        finalLine(fd);
        close(fd);
        printf("bytes per file: %lld, %d file(s) per round and side\n", total, files);
        rates.print("putFile through Dravnel", "plain socket-to-file copy", "MiB/s", true);
    } catch (const std::exception& e) {
        fprintf(stderr, "upload: %s (daemon output in %s/daemon.out)\n", e.what(), root.c_str());
        status = 1;
    }
    stopAndClean(daemon, root, status, "upload");
    return status;
}
