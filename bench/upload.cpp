// Uploads one file with putFile over loopback into the daemon's spool and
// the same bytes through a plain socket-to-file copy onto the same disk,
// one after the other in one run, and prints both rates and their ratio.
//
//   upload BIN_DIR WORK_DIR [MEBIBYTES]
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

// The baseline: accept one connection, read the announced byte count from
// the first line, copy that many bytes into the file, answer "OK".
[[noreturn]] void plainCopy(int listener, const std::string& file) {
    int fd = accept(listener, nullptr, nullptr);
    std::string line;
    // One byte at a time, so no file data after the line feed is swallowed; it would be missing
    // from the count below.
    for (char c; read(fd, &c, 1) == 1 && c != '\n';)
        line += c;
    long long remaining = std::atoll(line.c_str());
    int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buffer(kPiece);
    while (remaining > 0) {
        // read may return less than asked, so remaining drops by what really arrived; an end of
        // input before it reaches 0 exits with 1.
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
    sendText(fd, "OK copied\n");
    // _exit skips the exit handlers and stdio buffers the child inherited from its parent, so
    // buffered output is not written twice.
    _exit(0);
}

// 1073741824 bytes in 2 seconds give 512.0.
double mibPerSecond(long long bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s BIN_DIR WORK_DIR [MEBIBYTES]\n", argv[0]);
        return 2;
    }
    const std::string bin = argv[1];
    const long long total = (argc > 3 ? std::atoll(argv[3]) : 1024) * 1048576LL;
    std::string pattern = std::string(argv[2]) + "/dravnel-upload-XXXXXX";
    // The directory lies under WORK_DIR, so the caller chooses the disk that both copies are
    // written to.
    const std::string root = mkdtemp(pattern.data());
    for (const char* dir : {"etc", "log", "spool", "projects", "export", "sim", "plain"})
        mkdir((root + "/" + dir).c_str(), 0755);
    const std::string sim = root + "/sim";
    run({bin + "/sim/drivesimctl", "create", "sr0", "--dev", "0,0,0", "--vendor", "DRAVNEL",
         "--node", sim + "/dev-sr0"},
        sim);

    const int port = freePort();
    // The limits grow with the upload size: 1024 MiB gives 4112 per session and 8256 for the
    // spool. All three rounds run in one session and add up to 3072, so they fit even if removed
    // files still counted.
    std::string config = "portNo = " + std::to_string(port) + "\nlogDir = " + root +
                         "/log\nspoolDir = " + root + "/spool\nprojectsDir = " + root +
                         "/projects\nexportDir = " + root + "/export\nlogLevel = 1\n" +
                         "maxMBytesPerSession = " + std::to_string(total / 1048576 * 4 + 16) +
                         "\nmaxMBytesInSpoolDir = " + std::to_string(total / 1048576 * 8 + 64) +
                         "\nreservedMBytes = 0\nsimulation = on\ndevices = 0,0,0(" + sim +
                         "/dev-sr0)\n";
    config += simulatedToolItems(bin);
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts", "");
    writeRootConfig(root);

    const pid_t daemon =
        startDaemon(bin + "/Dravnel", root, {{"DRAVNEL_SIM_DIR", sim}, {"DRAVNEL_SIM_SPEED", "0"}});

    std::vector<char> bytes(kPiece);
    // Without i / 4096 the pattern would repeat every 256 bytes; with it each 4096-byte block is
    // shifted by one. Byte 0 is 0, and byte 4096 is 28673, cut to 1.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    int status = 0;
    try {
        int fd = connectTo(port);
        sendText(fd, "DVLP\n");
        std::string greeting = finalLine(fd);
        if (greeting != "OK connected")
            throw std::runtime_error("greeting: " + greeting);
        // Each reply is read before the next command goes out, so a later finalLine cannot pick up
        // an earlier command's answer.
        sendText(fd, "setProtocol 4\n");
        finalLine(fd);
        sendText(fd, "newSession\n");
        finalLine(fd);

        // Three rounds each, alternating, every one after a sync so that
        // neither side pays for the other's dirty pages; the medians count.
        std::vector<double> daemonRates, plainRates;
        for (int round = 0; round < 3; ++round) {
            const std::string name = "big" + std::to_string(round) + ".bin";
            sync();
            int plainPort;
            int listener = listenerOn(plainPort);
            pid_t plain = fork();
            if (plain == 0)
                plainCopy(listener, root + "/plain/" + name);
            close(listener);
            // The clock stops only after the reply is read, so the time covers the receiver's
            // writing and not just the filling of socket buffers.
            const auto plainStart = Clock::now();
            int pfd = connectTo(plainPort);
            sendText(pfd, std::to_string(total) + "\n");
            sendBytes(pfd, bytes, total);
            finalLine(pfd);
            plainRates.push_back(mibPerSecond(total, Clock::now() - plainStart));
            close(pfd);
            waitpid(plain, nullptr, 0);
            unlink((root + "/plain/" + name).c_str());
            sync();
            const auto daemonStart = Clock::now();
            sendText(fd, "putFile " + name + " " + std::to_string(total) + " 644 0\n");
            sendBytes(fd, bytes, total);
            std::string reply = finalLine(fd);
            // Recorded before the reply is checked, but a refusal throws and no rates are printed
            // then.
            daemonRates.push_back(mibPerSecond(total, Clock::now() - daemonStart));
            if (reply != "OK file stored")
                throw std::runtime_error("putFile: " + reply);
            sendText(fd, "remove " + name + "\n");
            finalLine(fd);
        }
        sendText(fd, "quit\n");
        finalLine(fd);
        close(fd);
        std::sort(daemonRates.begin(), daemonRates.end());
        std::sort(plainRates.begin(), plainRates.end());
        // Index 1 of three sorted rates is the median: 395, 402 and 410 give 402. Another number
        // of rounds needs another index and other printed text.
        const double daemonRate = daemonRates[1];
        const double plainRate = plainRates[1];
        printf("bytes: %lld\n", total);
        printf("putFile through Dravnel: %.1f MiB/s (median of 3)\n", daemonRate);
        printf("plain socket-to-file copy: %.1f MiB/s (median of 3)\n", plainRate);
        // These are rates, not times, so above 1 means the daemon was faster.
        printf("ratio: %.2f\n", daemonRate / plainRate);
    } catch (const std::exception& e) {
        fprintf(stderr, "upload: %s (daemon output in %s/daemon.out)\n", e.what(), root.c_str());
        status = 1;
    }
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    // After a failure the directory stays, because the message above points to daemon.out in it.
    if (status == 0)
        run({"/bin/rm", "-rf", root}, sim);
    return status;
}
