// A burn on the fly of a session of 600 MiB (or MEBIBYTES) onto a simulated
// drive, next to the image builder writing the same image into a file by
// hand (genisoimage -o file); and createImage to this client, next to the
// image builder into a pipe. Both baselines run genisoimage with the
// arguments the daemon logged, in the session directory. The simulated
// drive takes SPEED (default 0.0002) of a real drive's time at the
// daemon's speed, far above what the image builder makes, so the builder
// stays the limit while the burn goes through the drive's pacing. Each
// comparison runs ROUNDS times (default 5), daemon and baseline in turn;
// prints every round's times, then the medians, ranges and ratio lines, the
// burn last. A ratio is the median of the rounds' ratios (baseline time /
// daemon time of the same round).
//
//   burn BIN_DIR WORK_DIR [MEBIBYTES [ROUNDS [SPEED]]]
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
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 1 << 20;

// The client's end of the connection: reads in large pieces, as a real
// client does, and hands out lines and raw bytes from its buffer.
class Connection {
public:
    explicit Connection(int descriptor) : fd(descriptor), buffer(1 << 20) {}
    int descriptor() const { return fd; }

    // The next line without its newline.
    std::string line() { return std::string(nextLine()); }

    // The same in the buffer, valid until the next read.
    std::string_view nextLine() {
        for (;;) {
            const char* begin = buffer.data() + at;
            if (const char* eol = static_cast<const char*>(memchr(begin, '\n', have - at))) {
                at += static_cast<size_t>(eol - begin) + 1;
                return std::string_view(begin, static_cast<size_t>(eol - begin));
            }
            fill();
        }
    }

    // Throws `count` raw bytes away.
    void skip(long long count) {
        while (count > 0) {
            if (at == have)
                fill();
            const size_t n =
                static_cast<size_t>(std::min<long long>(count, static_cast<long long>(have - at)));
            at += n;
            count -= static_cast<long long>(n);
        }
    }

private:
    // Reads more after what is left in the buffer.
    void fill() {
        if (at > 0) {
            memmove(buffer.data(), buffer.data() + at, have - at);
            have -= at;
            at = 0;
        }
        if (have == buffer.size())
            throw std::runtime_error("line too long");
        ssize_t n = read(fd, buffer.data() + have, buffer.size() - have);
        if (n <= 0)
            throw std::runtime_error("connection closed");
        have += static_cast<size_t>(n);
    }

    int fd;
    std::vector<char> buffer;
    size_t at = 0, have = 0;
};

bool isFinal(const std::string& line) {
    return line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0;
}

// Reads lines until one starts with "OK" or "ERR"; returns that one.
std::string finalLine(Connection& connection) {
    for (;;) {
        std::string line = connection.line();
        if (isFinal(line))
            return line;
    }
}

double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// Reads a createImage answer: lines, and 2048 raw bytes after each 701 line,
// which are thrown away as a client that only measures would. Returns the
// final line; counts the sectors.
std::string drainImage(Connection& connection, long long& sectors) {
    for (;;) {
        const std::string_view line = connection.nextLine();
        if (line.starts_with("701 ")) {
            ++sectors;
            connection.skip(2048);
        } else if (line.starts_with("OK") || line.starts_with("ERR")) {
            return std::string(line);
        }
    }
}

// The image builder's arguments and directory of the daemon's last run, as
// its log shows them (the command line at level 4).
struct BuilderRun {
    std::string directory;
    std::vector<std::string> args;
};

BuilderRun lastBuilderRun(const std::string& logText, const std::string& marker) {
    BuilderRun run;
    size_t at = logText.rfind(marker);
    if (at == std::string::npos)
        throw std::runtime_error("no image builder run in the log");
    std::string rest = logText.substr(at + marker.size());
    run.directory = rest.substr(0, rest.find('\n'));
    size_t process = rest.find("Process: \"");
    while (process != std::string::npos &&
           rest.substr(process, rest.find('\n', process) - process).find("mkisofs\"") ==
               std::string::npos)
        process = rest.find("Process: \"", process + 1);
    if (process == std::string::npos)
        throw std::runtime_error("no image builder command line in the log");
    size_t line = rest.find('\n', process) + 1;
    for (;;) {
        size_t end = rest.find('\n', line);
        std::string text = rest.substr(line, end - line);
        size_t colon = text.find(": \"");
        if (colon == std::string::npos || text.back() != '"' ||
            text.find("Process:") != std::string::npos)
            break;
        std::string arg = text.substr(colon + 3, text.size() - colon - 4);
        // The measuring run only prints the size; the baseline builds the image.
        if (arg != "-print-size")
            run.args.push_back(arg);
        line = end + 1;
    }
    return run;
}

// genisoimage with `run`'s arguments in its directory: with "-o `target`"
// as a user builds an image file, or into a pipe read away when `target` is
// empty.
double baseline(const BuilderRun& run, const std::string& target) {
    std::string script = "cd \"$1\" && shift && ";
    script += target.empty() ? "/usr/bin/genisoimage \"$@\" 2>/dev/null | cat > /dev/null"
                             : "/usr/bin/genisoimage -o \"$0\" \"$@\" 2>/dev/null";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, target.empty() ? "sh" : target,
                                     run.directory};
    argv.insert(argv.end(), run.args.begin(), run.args.end());
    sync();
    const auto start = Clock::now();
    if (::run(argv, "") != 0)
        throw std::runtime_error("genisoimage failed");
    return seconds(Clock::now() - start);
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s BIN_DIR WORK_DIR [MEBIBYTES [ROUNDS]]\n", argv[0]);
        return 2;
    }
    const std::string bin = argv[1];
    const long long megabytes = argc > 3 ? std::atoll(argv[3]) : 600;
    const int rounds = std::max(1, argc > 4 ? std::atoi(argv[4]) : 5);
    const std::string speed = argc > 5 ? argv[5] : "0.0002";
    const std::string root = makeWorkTree(argv[2], "dravnel-burn");
    const std::string sim = root + "/sim";
    // Unlimited speed for the control commands: a disc inserted at full
    // speed needs no spin-up. The daemon's drive gets the factor.
    setenv("DRAVNEL_SIM_SPEED", "0", 1);
    run({bin + "/sim/drivesimctl", "create", "sr0", "--dev", "0,0,0", "--vendor", "DRAVNEL",
         "--node", sim + "/dev-sr0"},
        sim);

    const int port = freePort();
    std::string config =
        "portNo = " + std::to_string(port) + "\nlogDir = " + root + "/log\nspoolDir = " + root +
        "/spool\nprojectsDir = " + root + "/projects\nexportDir = " + root +
        "/export\nlogLevel = 4\n" + "maxMBytesPerSession = " + std::to_string(megabytes * 2 + 16) +
        "\nmaxMBytesInSpoolDir = " + std::to_string(megabytes * 4 + 64) +
        "\nreservedMBytes = 0\nimageOnTheFly = on\ntransferLimitMB = " +
        std::to_string(megabytes * 4 + 64) +
        "\nejectOnReservation = off\nsimulation = on\ndevices = 0,0,0(" + sim + "/dev-sr0)\n";
    config += simulatedToolItems(bin);
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts", "");
    writeRootConfig(root);

    const pid_t daemon = startDaemon(bin + "/Dravnel", root,
                                     {{"DRAVNEL_SIM_DIR", sim}, {"DRAVNEL_SIM_SPEED", speed}});

    int status = 0;
    try {
        Connection connection(connectTo(port));
        const int fd = connection.descriptor();
        sendText(fd, "DVLP\n");
        std::string greeting = finalLine(connection);
        if (greeting != "OK connected")
            throw std::runtime_error("greeting: " + greeting);
        sendText(fd, "setProtocol 4\n");
        finalLine(connection);
        // A named session: each burn or image command consumes (closes) the
        // open session, and openSession brings the same files back.
        sendText(fd, "newSession bench\n");
        finalLine(connection);
        // The session: files of 50 MiB with varied bytes (the last one shorter).
        std::vector<char> bytes(50 << 20);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7 + i / 4093);
        for (long long left = megabytes << 20, n = 0; left > 0; ++n) {
            const long long size = std::min<long long>(left, static_cast<long long>(bytes.size()));
            sendText(fd, "putFile dir" + std::to_string(n % 3) + "/file" + std::to_string(n) +
                             ".bin " + std::to_string(size) + " 644 0\n");
            sendAll(fd, bytes.data(), static_cast<size_t>(size));
            std::string reply = finalLine(connection);
            if (reply != "OK file stored")
                throw std::runtime_error("putFile: " + reply);
            left -= size;
        }

        Rounds burns, images;
        long long sectors = 0;
        for (int round = 1; round <= rounds; ++round) {
            // A blank disc in the drive as a user would put one in (no
            // autoloader: it would make the daemon eject a second disc),
            // then the burn on the fly and the same image into a file by hand.
            run({bin + "/sim/drivesimctl", "insert", "sr0", "CD-R"}, sim);
            sync();
            sendText(fd, "openSession bench\n");
            if (std::string open = finalLine(connection); open.rfind("OK", 0) != 0)
                throw std::runtime_error("openSession: " + open);
            auto start = Clock::now();
            sendText(fd, "burnSession\n");
            std::string reply = finalLine(connection);
            const double burnTime = seconds(Clock::now() - start);
            if (reply != "OK cdrecord success")
                throw std::runtime_error("burnSession: " + reply);
            const BuilderRun burnRun =
                lastBuilderRun(readText(root + "/daemon.out"), "Server::run_mkisofs ");
            burns.add(burnTime, baseline(burnRun, root + "/baseline.iso"));
            unlink((root + "/baseline.iso").c_str());

            // createImage to this client, then the image builder to a pipe.
            sendText(fd, "openSession bench\n");
            if (std::string open = finalLine(connection); open.rfind("OK", 0) != 0)
                throw std::runtime_error("openSession: " + open);
            start = Clock::now();
            sendText(fd, "createImage\n");
            sectors = 0;
            reply = drainImage(connection, sectors);
            const double imageTime = seconds(Clock::now() - start);
            if (reply != "OK cdrecord success")
                throw std::runtime_error("createImage: " + reply);
            const BuilderRun imageRun =
                lastBuilderRun(readText(root + "/daemon.out"), "Server::createISOImage() ");
            images.add(imageTime, baseline(imageRun, ""));
            printf(
                "round %d: burnSession %.2f s, genisoimage -o file %.2f s; "
                "createImage %.2f s, genisoimage to a pipe %.2f s\n",
                round, burns.daemon.back(), burns.baseline.back(), images.daemon.back(),
                images.baseline.back());
            fflush(stdout);
        }
        sendText(fd, "quit\n");
        finalLine(connection);
        close(fd);

        printf("session: %lld MiB, image %lld sectors, %d rounds\n", megabytes, sectors, rounds);
        printf("simulated drive: %s of a real drive's time (the builder is the limit)\n",
               speed.c_str());
        images.print("createImage to a client", "genisoimage to a pipe", "s", false, false);
        printf("image ratio: %.2f\n", images.ratio(false));
        burns.print("burnSession on the fly", "genisoimage -o file", "s", false);
    } catch (const std::exception& e) {
        fprintf(stderr, "burn: %s (daemon output in %s/daemon.out)\n", e.what(), root.c_str());
        status = 1;
    }
    stopAndClean(daemon, root, status, "burn");
    return status;
}
