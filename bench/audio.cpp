// An MP3 uploaded with putTrack over the protocol into a session, as a
// client does, until the CD audio track is complete (its header written
// after closeSession), next to the same decoder run by hand: mpg123 with the
// daemon's arguments reading the file, its output through a pipe into a
// file (`mpg123 ... < file | cat > track`). Rounds take turns (default 5);
// prints both times, their ranges and the median of the per-round ratios
// (baseline time / daemon time) as the last line.
//
//   audio BIN_DIR WORK_DIR MP3_FILE [ROUNDS]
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
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

const char* const kStoredPassword =
    "$6$benchsalt0123$gxYIp2CX7.jhMZUGioCKsnfYD0pZqhXcegSuVB.5U0jdONcaNnlLM77wB6lz3PoVgF2HLOZngBxE6"
    "Xj8Ajwd/.";
// The decoder's arguments as the daemon's configuration gives them.
const char* const kDecoderArgs = "-q -r 44100 -s --stereo -";

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// The size field of a WAV header's data chunk; 0 while the header is not
// written.
unsigned dataSize(const std::string& path) {
    unsigned char header[44] = {};
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    const size_t n = fread(header, 1, sizeof header, f);
    fclose(f);
    if (n < sizeof header)
        return 0;
    return header[40] | header[41] << 8 | header[42] << 16 |
           static_cast<unsigned>(header[43]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s BIN_DIR WORK_DIR MP3_FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string bin = argv[1];
    const std::string mp3 = readText(argv[3]);
    const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
    const std::string root = makeWorkTree(argv[2], "dravnel-audio");
    const std::string sim = root + "/sim";
    run({bin + "/sim/drivesimctl", "create", "sr0", "--dev", "0,0,0", "--vendor", "DRAVNEL",
         "--node", sim + "/dev-sr0"},
        sim);
    const int port = freePort();
    std::string config = "portNo = " + std::to_string(port) + "\nlogDir = " + root +
                         "/log\nspoolDir = " + root + "/spool\nprojectsDir = " + root +
                         "/projects\nexportDir = " + root +
                         "/export\nlogLevel = 1\nMP3decoding = on\nmpg123Args = " + kDecoderArgs +
                         "\nmaxMBytesPerSession = 4096\nmaxMBytesInSpoolDir = 16384\n"
                         "reservedMBytes = 0\nejectOnReservation = off\nsimulation = on\n"
                         "devices = 0,0,0(" +
                         sim + "/dev-sr0)\n";
    config += simulatedToolItems(bin);
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts", std::string("bench:") + kStoredPassword + ":b@example.org\n");
    chmod((root + "/etc/accounts").c_str(), 0600);
    writeRootConfig(root);
    writeFile(root + "/track.mp3", mp3);

    const pid_t daemon = startDaemon(bin + "/Dravnel", root, {{"DRAVNEL_SIM_DIR", sim}});
    int status = 0;
    try {
        int fd = connectTo(port);
        sendText(fd, "DVLP\n");
        if (finalLine(fd) != "OK connected")
            throw std::runtime_error("no greeting");
        sendText(fd, "setProtocol 4\n");
        finalLine(fd);
        sendText(fd, "login bench Bench-Pass-1\n");
        if (std::string login = finalLine(fd); login != "OK LOGIN completed")
            throw std::runtime_error("login: " + login);

        Rounds times;
        long long trackBytes = 0, pipedBytes = 0;
        for (int round = 1; round <= rounds; ++round) {
            // The daemon: a session of one track, complete when its header
            // holds the data size.
            const std::string name = "song" + std::to_string(round);
            sendText(fd, "newSession " + name + "\n");
            if (std::string reply = finalLine(fd); reply.rfind("OK", 0) != 0)
                throw std::runtime_error("newSession: " + reply);
            const std::string track = root + "/spool/bench-" + name + "/track001.wav";
            sync();
            const auto start = Clock::now();
            sendText(fd, "putTrack mp3 " + std::to_string(mp3.size()) + "\n");
            sendAll(fd, mp3.data(), mp3.size());
            if (std::string reply = finalLine(fd); reply != "OK file stored")
                throw std::runtime_error("putTrack: " + reply);
            sendText(fd, "closeSession\n");
            finalLine(fd);
            while (dataSize(track) == 0) {
                if (Clock::now() - start > std::chrono::minutes(5))
                    throw std::runtime_error("the track " + track + " got no header");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const double daemonTime = seconds(Clock::now() - start);
            struct stat info {};
            stat(track.c_str(), &info);
            trackBytes = info.st_size;

            // The decoder by hand, its output through a pipe into a file.
            sync();
            const auto baselineStart = Clock::now();
            const std::string piped = root + "/piped.raw";
            if (run({"/bin/sh", "-c",
                     std::string("mpg123 ") + kDecoderArgs + " < \"$0\" | cat > \"$1\"",
                     root + "/track.mp3", piped},
                    sim) != 0)
                throw std::runtime_error("mpg123 failed");
            times.add(daemonTime, seconds(Clock::now() - baselineStart));
            stat(piped.c_str(), &info);
            pipedBytes = info.st_size;
            unlink(piped.c_str());
            printf("round %d: putTrack %.3f s, mpg123 | cat > file %.3f s\n", round,
                   times.daemon.back(), times.baseline.back());
            fflush(stdout);
        }
        sendText(fd, "quit\n");
        close(fd);
        printf("MP3: %zu bytes; track %lld bytes, the decoder alone %lld bytes\n", mp3.size(),
               trackBytes, pipedBytes);
        if (trackBytes != pipedBytes + 44)
            printf("warning: the track does not hold the decoder's output plus a 44-byte header\n");
        times.print("putTrack through Dravnel", "mpg123 | cat > file", "s", false);
    } catch (const std::exception& e) {
        fprintf(stderr, "audio: %s (daemon output in %s/daemon.out)\n", e.what(), root.c_str());
        status = 1;
    }
    stopAndClean(daemon, root, status, "audio");
    return status;
}
