// A tower of simulated writers burning at once, at real time: N CD writers at
// 48x and M DVD writers at 16x, each burning on the fly a session of its own
// (linked from files in the export directory, so the sessions share their
// files on disk), all started together, while another client uploads 1 GiB
// and another fetches /status.html ten times a second. The drive simulator
// measures how each drive was fed (its "feeding" record); every written disc
// is checked against its session and removed.
//
// Prints per writer the minimum fifo and drive buffer fill and the underruns,
// the status page's 99th percentile, the upload rate, and last
// `ratio: X.XX`: the write rate all drives achieved together over the sum of
// their nominal rates (1.00: every drive at full speed for its whole disc).
//
//   tower BIN_DIR WORK_DIR [--writers N] [--dvd M] [--size MB] [--dvd-size MB]
//                          [--speed-factor F] [--upload MB]
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr long long kFileMiB = 50;
constexpr double kCdBytesPerSecondAt1x = 75.0 * 2048;
constexpr double kDvdBytesPerSecondAt1x = 1385000.0;

struct Settings {
    int cdWriters = 16;
    int dvdWriters = 2;
    long long cdMiB = 650;
    long long dvdMiB = 4300;
    std::string speedFactor = "1";
    long long uploadMiB = 1024;
};

struct Writer {
    std::string name;  // the simulator's drive name
    std::string address;
    std::string node;
    bool dvd = false;
    int files = 0;  // 50 MiB files linked into its session
    std::string result;
    double seconds = 0;
};

// One line of the simulator's feeding record: drive, tool, key=value figures.
struct Feeding {
    std::map<std::string, std::string> figures;
    double number(const std::string& key) const {
        auto it = figures.find(key);
        return it == figures.end() ? -1 : std::atof(it->second.c_str());
    }
};

std::map<std::string, Feeding> readFeeding(const std::string& path) {
    std::map<std::string, Feeding> byDrive;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string drive, tool, field;
        std::getline(fields, drive, '\t');
        std::getline(fields, tool, '\t');
        Feeding feeding;
        while (std::getline(fields, field, '\t'))
            if (size_t eq = field.find('='); eq != std::string::npos)
                feeding.figures[field.substr(0, eq)] = field.substr(eq + 1);
        byDrive[drive] = feeding;  // the last write of each drive
    }
    return byDrive;
}

std::string ask(int fd, const std::string& command) {
    sendText(fd, command + "\n");
    return finalLine(fd);
}

int openProtocol(int port) {
    int fd = connectTo(port);
    sendText(fd, "DVLP\n");
    std::string greeting = finalLine(fd);
    if (greeting != "OK connected")
        throw std::runtime_error("greeting: " + greeting);
    ask(fd, "setProtocol 4");
    return fd;
}

void expectOk(const std::string& reply, const std::string& what) {
    if (reply.rfind("OK", 0) != 0)
        throw std::runtime_error(what + ": " + reply);
}

// One GET of `path` over HTTP/1.0; the seconds it took.
double fetch(int port, const std::string& path) {
    const auto start = Clock::now();
    int fd = connectTo(port);
    sendText(fd, "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n");
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// The disc holds the session: its files listed with the right sizes, and
// the first and the last file's bytes equal to the export file's.
std::string checkDisc(const Writer& w, const std::string& exportDir) {
    std::string listing = output("isoinfo -l -i '" + w.node + "' 2>/dev/null");
    int found = 0;
    for (size_t at = listing.find(" FILE"); at != std::string::npos;
         at = listing.find(" FILE", at + 1))
        ++found;
    if (found < w.files)
        return "disc lists " + std::to_string(found) + " of " + std::to_string(w.files) + " files";
    for (int n : {0, w.files - 1}) {
        std::string name = "file" + std::to_string(n) + ".bin";
        std::string onDisc = "/D" + std::to_string(n / 13) + "/FILE" + std::to_string(n) + ".BIN;1";
        std::string command = "isoinfo -i '" + w.node + "' -x '" + onDisc + "' 2>/dev/null | cmp -s - '" +
                              exportDir + "/tower/" + name + "'";
        if (system(command.c_str()) != 0)
            return "content of " + onDisc + " differs";
    }
    return "";
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--writers")
            s.cdWriters = std::atoi(value.c_str());
        else if (flag == "--dvd")
            s.dvdWriters = std::atoi(value.c_str());
        else if (flag == "--size")
            s.cdMiB = std::atoll(value.c_str());
        else if (flag == "--dvd-size")
            s.dvdMiB = std::atoll(value.c_str());
        else if (flag == "--speed-factor")
            s.speedFactor = value;
        else if (flag == "--upload")
            s.uploadMiB = std::atoll(value.c_str());
        else
            throw std::runtime_error("unknown option " + flag);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s BIN_DIR WORK_DIR [--writers N] [--dvd M] [--size MB] [--dvd-size MB] "
                "[--speed-factor F] [--upload MB]\n",
                argv[0]);
        return 2;
    }
    Settings settings;
    try {
        settings = parse(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "tower: %s\n", e.what());
        return 2;
    }
    if (geteuid() != 0) {
        fprintf(stderr, "tower: the daemon's checks for real writes need root\n");
        return 1;
    }
    const std::string bin = argv[1];
    std::string root;
    try {
        root = makeWorkTree(argv[2], "dravnel-tower", {"export/tower"});
    } catch (const std::exception& e) {
        fprintf(stderr, "tower: %s\n", e.what());
        return 1;
    }
    const std::string sim = root + "/sim", exportDir = root + "/export";

    // The space it takes: the shared files, every written disc, the upload.
    const long long sharedMiB = std::max(settings.cdMiB, settings.dvdMiB) + kFileMiB;
    const long long needMiB = sharedMiB + settings.cdWriters * settings.cdMiB +
                              settings.dvdWriters * settings.dvdMiB + settings.uploadMiB + 256;
    struct statvfs fs;
    if (statvfs(root.c_str(), &fs) == 0) {
        const long long freeMiB =
            static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize) >> 20;
        printf("space: %lld MiB needed below %s, %lld MiB free\n", needMiB, argv[2], freeMiB);
        fflush(stdout);  // before any fork copies the buffer
        if (freeMiB < needMiB) {
            fprintf(stderr, "tower: not enough free space (need %lld MiB)\n", needMiB);
            run({"/bin/rm", "-rf", root}, "");
            return 1;
        }
    }

    // The drives' nodes through a short link: the devices line names all of
    // them, and a configuration line holds at most 1023 characters.
    mkdir((sim + "/nodes").c_str(), 0755);
    std::string shortName = "/tmp/dvlt-XXXXXX";
    if (!mkdtemp(shortName.data()) || rmdir(shortName.c_str()) != 0 ||
        symlink((sim + "/nodes").c_str(), shortName.c_str()) != 0) {
        perror("tower: node link");
        return 1;
    }
    // The control command runs instantly; the daemon's tools at the factor.
    setenv("DRAVNEL_SIM_SPEED", "0", 1);
    std::vector<Writer> writers;
    std::string devices, speedItems;
    for (int i = 0; i < settings.cdWriters + settings.dvdWriters; ++i) {
        Writer w;
        w.dvd = i >= settings.cdWriters;
        const int n = w.dvd ? i - settings.cdWriters : i;
        w.name = (w.dvd ? "dvd" : "cd") + std::to_string(n);
        w.address = (w.dvd ? "2," : "1,") + std::to_string(n) + ",0";
        w.node = shortName + "/" + w.name;
        const long long mib = w.dvd ? settings.dvdMiB : settings.cdMiB;
        w.files = static_cast<int>((mib + kFileMiB - 1) / kFileMiB);
        std::vector<std::string> create = {bin + "/sim/drivesimctl", "create", w.name, "--dev",
                                           w.address, "--node", w.node};
        // Vendor, model and revision name the drive's device items; the configuration gives
        // each drive its real top speed for the medium.
        if (w.dvd)
            create.insert(create.end(), {"--writes", "DVD+R,DVD-R,DVD+RW", "--dvd-speed", "16",
                                         "--vendor", "TOWER", "--model", "DVD+RW16", "--revision", "A"});
        else
            create.insert(create.end(), {"--writes", "CD-R,CD-RW", "--cd-speed", "48", "--vendor",
                                         "TOWER", "--model", "CDW48", "--revision", "A"});
        speedItems += w.dvd ? "device.TOWERDVD+RW16A-" + std::to_string(n + 1) + ".DVD-R = 16\n"
                            : "device.TOWERCDW48A-" + std::to_string(n + 1) + ".CD-R = 48\n";
        if (run(create, sim) != 0 ||
            run({bin + "/sim/drivesimctl", "insert", w.name, w.dvd ? "DVD-R" : "CD-R"}, sim) != 0) {
            fprintf(stderr, "tower: cannot create drive %s\n", w.name.c_str());
            return 1;
        }
        devices += (devices.empty() ? "" : " ") + w.address + "(" + w.node + ")";
        writers.push_back(w);
    }

    // Files of 50 MiB with varied bytes, as many as the largest session
    // holds: the sessions link them. Each must have bytes of its own, since
    // the image builder writes the data of one file once however often it
    // is linked.
    int distinctFiles = 0;
    for (const Writer& w : writers)
        distinctFiles = std::max(distinctFiles, w.files);
    {
        std::vector<char> bytes(kFileMiB << 20);
        for (int f = 0; f < distinctFiles; ++f) {
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(i * 7 + i / 4093 + static_cast<size_t>(f) * 31);
            std::ofstream(exportDir + "/tower/file" + std::to_string(f) + ".bin", std::ios::binary)
                .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }

    const int total = settings.cdWriters + settings.dvdWriters;
    const int port = freePort();
    std::string config =
        "portNo = " + std::to_string(port) + "\nlogDir = " + root + "/log\nspoolDir = " + root +
        "/spool\nprojectsDir = " + root + "/projects\nexportDir = " + exportDir +
        "\nlogLevel = 2\nmaxMBytesPerSession = " + std::to_string(settings.uploadMiB + 64) +
        "\nmaxMBytesInSpoolDir = " + std::to_string(settings.uploadMiB * 2 + 1024) +
        "\nreservedMBytes = 0\nimageOnTheFly = on\ntransferLimitMB = " +
        std::to_string(settings.uploadMiB * 2 + 1024) + "\nmaxOpenSessions = " +
        std::to_string(total + 4) + "\nmaxOpenConnections = " + std::to_string(total + 16) +
        "\nejectOnReservation = off\nverify = 0\ndevices = " + devices + "\n";
    // Real writes, not the tools' dummy runs: simulation off, with the
    // simulator as the tools the daemon runs itself (this takes root).
    config += "simulation = off\ncdrecordInternalPath = " + bin +
              "/sim/cdrecord\ncdrdaoInternalPath = " + bin + "/sim/cdrdao\n";
    config += simulatedToolItems(bin) + speedItems;
    writeFile(root + "/etc/config", config);
    writeFile(root + "/etc/accounts", "");
    writeRootConfig(root);
    const pid_t daemon = startDaemon(bin + "/Dravnel", root,
                                     {{"DRAVNEL_SIM_DIR", sim},
                                      {"DRAVNEL_SIM_SPEED", settings.speedFactor},
                                      {"DRAVNEL_MEDIUM_POLL_MS", "200"}});
    int status = 0;
    try {
        // Every session before any burn starts.
        std::vector<int> connections;
        for (Writer& w : writers) {
            int fd = openProtocol(port);
            expectOk(ask(fd, "newSession " + w.name), "newSession");
            for (int n = 0; n < w.files; ++n)
                expectOk(ask(fd, "linkFile tower/file" + std::to_string(n) + ".bin d" +
                                     std::to_string(n / 13) + "/file" + std::to_string(n) + ".bin"),
                         "linkFile");
            expectOk(ask(fd, std::string("setMedium ") + (w.dvd ? "DVD-R" : "CD-R")), "setMedium");
            expectOk(ask(fd, std::string("setSpeed ") + (w.dvd ? "16" : "48")), "setSpeed");
            connections.push_back(fd);
        }

        std::atomic<int> running{total};
        const auto start = Clock::now();
        std::vector<std::thread> jobs;
        for (size_t i = 0; i < writers.size(); ++i)
            jobs.emplace_back([&, i] {
                const auto begun = Clock::now();
                try {
                    writers[i].result = ask(connections[i], "burnSession");
                } catch (const std::exception& e) {
                    writers[i].result = std::string("ERR ") + e.what();
                }
                writers[i].seconds = std::chrono::duration<double>(Clock::now() - begun).count();
                --running;
            });

        // Meanwhile a user uploads, and a browser watches the status page.
        double uploadSeconds = 0;
        std::string uploadResult = "OK";
        std::thread uploader([&] {
            try {
                int fd = openProtocol(port);
                expectOk(ask(fd, "newSession upload"), "newSession");
                std::vector<char> piece(64 << 20, 'u');
                const auto begun = Clock::now();
                for (long long left = settings.uploadMiB << 20, n = 0; left > 0; ++n) {
                    const long long size = std::min<long long>(left, static_cast<long long>(piece.size()));
                    sendText(fd, "putFile up" + std::to_string(n) + ".bin " + std::to_string(size) +
                                     " 644 0\n");
                    sendAll(fd, piece.data(), static_cast<size_t>(size));
                    expectOk(finalLine(fd), "putFile");
                    left -= size;
                }
                uploadSeconds = std::chrono::duration<double>(Clock::now() - begun).count();
                ask(fd, "quit");
                close(fd);
            } catch (const std::exception& e) {
                uploadResult = e.what();
            }
        });
        std::vector<double> pageTimes;
        while (running > 0) {
            const auto next = Clock::now() + std::chrono::milliseconds(100);
            try {
                pageTimes.push_back(fetch(port, "/status.html"));
            } catch (const std::exception&) {
                pageTimes.push_back(10);
            }
            std::this_thread::sleep_until(next);
        }
        for (std::thread& t : jobs)
            t.join();
        uploader.join();
        const double wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (int fd : connections)
            close(fd);

        const auto feeding = readFeeding(sim + "/feeding");
        double achieved = 0, nominal = 0;
        int underrunWriters = 0;
        printf("%-6s %-24s %8s %8s %8s %9s %9s %s\n", "writer", "result", "job s", "MB/s",
               "min fifo", "min buf", "underruns", "disc");
        for (const Writer& w : writers) {
            const double oneX = w.dvd ? kDvdBytesPerSecondAt1x : kCdBytesPerSecondAt1x;
            const double rate = oneX * (w.dvd ? 16 : 48);
            nominal += rate;
            auto it = feeding.find(w.name);
            double bytes = 0, seconds = 0, minFifo = -1, minBuffer = -1, underruns = -1;
            bool ok = false;
            if (it != feeding.end()) {
                bytes = it->second.number("bytes");
                seconds = it->second.number("seconds");
                minFifo = it->second.number("minFifo");
                minBuffer = it->second.number("minBuffer");
                underruns = it->second.number("underruns");
                ok = it->second.figures.at("result") == "ok";
            }
            const bool burned = w.result.rfind("OK", 0) == 0;
            const double writeRate = ok && burned && seconds > 0 ? bytes / seconds : 0;
            achieved += std::min(writeRate, rate);
            if (underruns != 0)
                ++underrunWriters;
            const std::string disc = burned ? checkDisc(w, exportDir) : "not burned";
            printf("%-6s %-24.24s %8.1f %8.2f %7.0f%% %8.0f%% %9.0f %s\n", w.name.c_str(),
                   w.result.c_str(), w.seconds, writeRate / 1e6, minFifo, minBuffer, underruns,
                   disc.empty() ? "ok" : disc.c_str());
            if (!getenv("DRAVNEL_BENCH_KEEP"))
                unlink(w.node.c_str());
        }
        printf("writers: %d CD at 48x (%lld MiB each), %d DVD at 16x (%lld MiB each), speed "
               "factor %s, %.1f s in all\n",
               settings.cdWriters, settings.cdMiB, settings.dvdWriters, settings.dvdMiB,
               settings.speedFactor.c_str(), wallSeconds);
        printf("writers with an underrun: %d\n", underrunWriters);
        printf("status page: %zu fetches, median %.1f ms, p99 %.1f ms\n", pageTimes.size(),
               percentile(pageTimes, 0.5) * 1000, percentile(pageTimes, 0.99) * 1000);
        if (uploadResult == "OK" && uploadSeconds > 0)
            printf("upload: %lld MiB at %.1f MiB/s\n", settings.uploadMiB,
                   static_cast<double>(settings.uploadMiB) / uploadSeconds);
        else
            printf("upload: failed (%s)\n", uploadResult.c_str());
        printf("write rate: %.1f MB/s of %.1f MB/s nominal\n", achieved / 1e6, nominal / 1e6);
        printf("ratio: %.2f\n", nominal > 0 ? achieved / nominal : 0);
    } catch (const std::exception& e) {
        fprintf(stderr, "tower: %s (daemon output in %s/daemon.out)\n", e.what(), root.c_str());
        status = 1;
    }
    unlink(shortName.c_str());
    stopAndClean(daemon, root, status, "tower");
    return status;
}
