/*
 * Copies a range of disc sectors to a file or to standard output at the pace of the simulated
 * drive. run() reads the options, takes the drive's state and pending faults from the store in one
 * update, reports the drive and its capacity, and then copies in steps. Sectors that cannot be
 * returned are reported, replaced by zeros and collected, so the copy keeps its full length and
 * the failure shows in the exit status. The flavour chosen at construction decides the option
 * handling, the usage text and how a failure to open the drive is reported.
 */
#include "ReadcdTool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Console.h"
#include "DiscFile.h"
#include "DriveStore.h"
#include "SimClock.h"
#include "StopSignal.h"
#include "Text.h"

namespace drivesim {

namespace {

// readcd's retry display, one character per retry pass.
const char kRetryLine[] =
    ".~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~~+~~~-~~"
    "~+~~~-~~~+~~~-~~~+~~~-~~~\n";

// The trailing %c catches leftovers: "0,0,0" converts three items and matches, "0,0,0x" converts
// four and does not, and "/dev/sr0" converts none.
bool pseudoScsiAddress(const std::string& dev) {
    int bus, target, lun;
    char end;
    return sscanf(dev.c_str(), "%d,%d,%d%c", &bus, &target, &lun, &end) == 3;
}

}  // namespace

// scsi is built from the member program, not from the parameter that was moved away. This works
// because program is declared before scsi in the class.
ReadcdTool::ReadcdTool(DriveStore& driveStore, std::string programName, Flavour kind)
    : store(driveStore),
      program(std::move(programName)),
      flavour(kind),
      scsi(program, kind == Flavour::Readom) {}

void ReadcdTool::printReadomUsage() const {
    Console::err(
        "Usage:\treadom [options]\n"
        "options:\n"
        "\t-version\tprint version information and exit\n"
        "\tdev=target\tSCSI target to use\n"
        "\tf=filename\tName of file to read/write\n"
        "\tsectors=range\tRange of sectors to read/write\n"
        "\tspeed=#\t\tset speed of drive (MMC only)\n"
        "\tts=#\t\tset maximum transfer size for a single SCSI command\n"
        "\t-w\t\tSwitch to write mode\n"
        "\t-c2scan\t\tDo a C2 error scan\n"
        "\t-fulltoc\tRetrieve the full TOC\n"
        "\t-clone\t\tRetrieve the full TOC and all data\n"
        "\ttimeout=#\tset the default SCSI command timeout to #.\n"
        "\tdebug=#,-d\tSet to # or increment misc debug level\n"
        "\tkdebug=#,kd=#\tdo Kernel debugging\n"
        "\t-quiet,-q\tbe more quiet in error retry mode\n"
        "\t-verbose,-v\tincrement general verbose level by one\n"
        "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
        "\t-silent,-s\tdo not print status of failed SCSI commands\n"
        "\t-scanbus\tscan the SCSI bus and exit\n"
        "\t-noerror\tdo not abort on error\n"
        "\t-nocorr\t\tdo not apply error correction in drive\n"
        "\t-notrunc\tdo not truncate outputfile in read mode\n"
        "\tretries=#\tset retry count (default is 128)\n"
        "\t-overhead\tmeter SCSI command overhead times\n"
        "\tmeshpoints=#\tprint read-speed at # locations\n"
        "\t-factor\t\ttry to use speed factor with meshpoints=# if possible\n"
        "\n"
        "sectors=0-0 will read nothing, sectors=0-1 will read one sector starting from 0\n");
}

// Serves both an unknown device and the busy fault; the caller supplies the reason, and the result
// becomes the exit status of run().
int ReadcdTool::openFailure(const std::string& dev, const std::string& reason) const {
    if (flavour == Flavour::Readom) {
        message(reason + ". Cannot open '" + dev + "'. Cannot open SCSI driver.");
        message("For possible targets try 'wodim -scanbus'.");
        message("For possible transport specifiers try 'wodim dev=help'.");
        return 2;
    }
    message(reason + ". Cannot open SCSI driver.");
    message("For possible targets try 'readcd -scanbus'.");
    return 255;
}

// Goes to standard error, because standard output may be carrying the sector data.
void ReadcdTool::message(const std::string& text) const {
    Console::err(program + ": " + text + "\n");
}

int ReadcdTool::run(const std::vector<std::string>& rawArgs) {
    std::string dev, file, sectors;
    // Zero means no limit. It is also what an unreadable speed= value gives, and the drive's
    // maximum is then used.
    int speed = 0;
    for (std::string arg : rawArgs) {
        // Leading dashes are dropped only from options with a value, so "-dev=0,0,0" and
        // "--dev=0,0,0" both become "dev=0,0,0" while "-v" keeps its dash for the comparisons
        // below.
        if (startsWith(arg, "-") && arg.find('=') != std::string::npos)
            arg = arg.substr(arg.find_first_not_of('-'));
        if (startsWith(arg, "dev="))
            dev = arg.substr(4);
        else if (startsWith(arg, "f="))
            file = arg.substr(2);
        else if (startsWith(arg, "sectors="))
            sectors = arg.substr(8);
        else if (startsWith(arg, "speed="))
            speed = static_cast<int>(parseInteger(arg.substr(6)).value_or(0));
        else if (arg == "-version" && flavour == Flavour::Readom) {
            Console::out(
                "readcd 2.01.01a05 is not what you see here. This line is only a fake for too "
                "clever\n"
                "GUIs and other frontend applications. In fact, this program is:\n"
                "readom 1.1.11 (Linux)\n"
                "Copyright (C) 1987, 1995-2006 Joerg Schilling\n"
                "Copyright (C) 2006 Cdrkit maintainers\n"
                "(modified version of <censored> -- don't bother Joerg Schilling with problems)\n");
            return 0;
        } else if ((arg == "-help" || arg == "-h") && flavour == Flavour::Readom) {
            printReadomUsage();
            return 0;
        } else if (arg == "-version") {
            Console::out(
                "readcd 2.01 (x86_64-unknown-linux-gnu) Copyright (C) 1987, 1995-2004 Joerg "
                "Schilling\n");
            return 0;
        } else if (startsWith(arg, "retries=") || startsWith(arg, "timeout=") ||
                   startsWith(arg, "ts=") || arg == "-v" || arg == "-V" || arg == "-noerror" ||
                   arg == "-nocorr" || arg == "-notrunc" || arg == "-fulltoc" || arg == "-clone" ||
                   arg == "-c2scan" || arg == "-silent" || arg == "-s" || arg == "-q" ||
                   arg == "-quiet") {
            // accepted
        } else if (flavour == Flavour::Readom) {
            message("Bad Option: " + arg + ".");
            printReadomUsage();
            return 2;
        } else {
            // For the readcd flavour -help and -h end here too, since only readom has a branch for
            // them.
            message("Bad Option: " + arg + ".");
            Console::err(
                "Usage:\treadcd [options]\noptions:\n"
                "\tdev=target\tSCSI target to use\n"
                "\tf=filename\tName of file to read/write\n"
                "\tsectors=range\tRange of sectors to read/write\n"
                "\tspeed=#\t\tset speed of drive (MMC only)\n");
            return 255;
        }
    }
    // This only warns; the same address is still looked up below.
    if (flavour == Flavour::Readom && pseudoScsiAddress(dev))
        Console::err(
            "WARNING: the deprecated pseudo SCSI syntax found as device specification.\n"
            "Support for that may cease in the future versions of wodim. For now,\n"
            "the device will be mapped to a block device file where possible.\n"
            "Run \"wodim --devices\" for details.\n");
    std::optional<std::string> name = store.findByDevice(dev);
    if (!name)
        return openFailure(dev, "No such file or directory");
    bool hang = false, noSuchDevice = false, busy = false;
    DriveState drive = store.update(*name, [&](DriveState& d) {
        busy = d.takeFault("busy").has_value();
        // A busy drive leaves the update at once: it is not settled, its tray stays as it is, and
        // the other faults are not taken, so they remain for a later run.
        if (busy)
            return;
        store.settle(d);
        hang = d.takeFault("hang").has_value();
        noSuchDevice = d.takeFault("no-such-device").has_value();
        // Closing the tray changes the drive after it was settled above, so it is settled a second
        // time before the state is copied out.
        if (d.trayOpen) {  // reading loads the tray
            d.trayOpen = false;
            store.noteTrayClosed(d);
            store.settle(d);
        }
    });
    if (busy)
        return openFailure(drive.node, "Device or resource busy");
    // The faults noted in the update are acted on only now, when the store's update is over.
    if (hang)
        StopSignal::hang();
    if (noSuchDevice) {
        message("No such device or address. Cannot send SCSI cmd via ioctl");
        return 255;
    }
    // The copy holds the moment the drive becomes ready. If that is 2000 ms ahead, this sleeps
    // 2,000,000 microseconds; a moment already past needs no sleep.
    int64_t wait = drive.readyAtMs - SimClock::nowMs();
    if (wait > 0)
        usleep(static_cast<useconds_t>(wait * 1000));
    // A missing f= is noticed only after the drive has been found and waited for, so the drive's
    // own failures are reported first.
    if (file.empty()) {
        message("No filename specified.");
        return 255;
    }
    // A request above the maximum is lowered to it: speed=60 on a 48x drive reads at 48. The line
    // printed next shows the maximum, not the speed in use.
    int maxSpeed = drive.isDvd() ? drive.dvdSpeed : drive.cdSpeed;
    int useSpeed = speed > 0 ? std::min(speed, maxSpeed) : maxSpeed;
    // One CD step counts as 176 kB/s and one DVD step as 1385, so 48x CD prints 8448 kB/s.
    Console::err(strf("Read  speed: %5d kB/s (CD %3dx, DVD %2dx).\n",
                      maxSpeed * (drive.isDvd() ? 1385 : 176), drive.cdSpeed,
                      drive.readsDvd() ? drive.dvdSpeed : 0));
    Console::err(strf("Write speed: %5d kB/s (CD %3dx, DVD %2dx).\n", drive.cdSpeed * 176,
                      drive.cdSpeed, drive.readsDvd() ? drive.dvdSpeed : 0));
    if (!drive.hasMedium()) {
        scsi.failure("test unit ready", {0, 0, 0, 0, 0, 0}, {2, 0x3A, 0x01});
        message("No disk / Wrong disk!");
        return 255;
    }
    int64_t capacity = drive.usedEnd();
    // A disc with no used blocks ends the run here, before the output file is created or
    // truncated.
    if (capacity == 0) {
        scsi.failure("read capacity", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {5, 0x24, 0x00});
        message("Cannot read capacity.");
        return 255;
    }
    // A block is 2 kBytes. 350000 blocks give 700000 kBytes, 683 MBytes (divided by 1024) and 716
    // prMB (millions of bytes), all rounded down.
    Console::err(strf("Capacity: %lld Blocks = %lld kBytes = %lld MBytes = %lld prMB\n",
                      static_cast<long long>(capacity), static_cast<long long>(capacity * 2),
                      static_cast<long long>(capacity * 2 / 1024),
                      static_cast<long long>(capacity * 2048 / 1000000)));
    Console::err("Sectorsize: 2048 Bytes\n");
    int64_t first = 0, end = capacity;
    if (!sectors.empty()) {
        // Without a dash there is no end value and the range is refused. Equal ends such as 10-10
        // pass and copy nothing. The end is not checked against the capacity; blocks past it fail
        // one by one in the loop.
        size_t dash = sectors.find('-');
        auto a = parseInteger(sectors.substr(0, dash));
        auto b = dash == std::string::npos ? std::nullopt : parseInteger(sectors.substr(dash + 1));
        if (!a || !b || *a < 0 || *b < *a) {
            message("Bad range: '" + sectors + "'.");
            return 255;
        }
        first = *a;
        end = *b;
    }
    int bus, target, lun;
    drive.scsiAddress(bus, target, lun);
    Console::err(
        strf("Copy from SCSI (%d,%d,%d) disk to file '%s'\n", bus, target, lun, file.c_str()));
    Console::err(strf("end: %9lld\n", static_cast<long long>(end)));

    // Descriptor 1 doubles as the mark for f=-: it selects Console::data for the output and keeps
    // the stream from being closed.
    int out = 1;
    if (file != "-") {
        out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            message(std::string(strerror(errno)) + ". Cannot open '" + file + "'.");
            return 255;
        }
    }
    DiscFile disc(drive.node, false);
    SimClock clock(store.speedFactor());
    // Blocks per second at speed 1 are 75 for CD and 676 for DVD. At 48x CD that makes 3600, so a
    // step of 256 blocks takes about 0.07 seconds.
    const double blocksPerSecond = (drive.isDvd() ? 676.0 : 75.0) * useSpeed;
    std::vector<int64_t> bad;
    const int64_t step = 256;
    // block moves on only after the step has been written. A range of 600 blocks is copied as 256,
    // 256 and 88.
    for (int64_t block = first; block < end;) {
        int64_t count = std::min(step, end - block);
        // The buffer must hold count * 2048 bytes, since bad sectors are zeroed in place further
        // down.
        std::string data = disc.readBlocks(block, count);
        // Blocks the drive cannot return: the run-out of a TAO track, audio
        // sectors read as data, and everything past the last track.
        for (int64_t b = block; b < block + count; ++b) {
            const Track* in = nullptr;
            for (const Track& t : drive.tracks)
                if (b >= t.start && b < t.start + t.length)
                    in = &t;
            // A key of zero means the block is readable. The test for a missing track has to come
            // first, because the others dereference in. With start 0, length 302 and runout 2,
            // blocks 300 and 301 fail.
            Sense sense{0, 0, 0};
            if (!in || b >= capacity)
                sense = {5, 0x21, 0x00};
            else if (in->audio)
                sense = {5, 0x64, 0x00};
            else if (b >= in->start + in->length - in->runout)
                sense = {5, 0x26, 0x00};
            if (sense.key == 0)
                continue;
            // The command names a single block, although the data was fetched in a larger step.
            // The address is split high byte first: block 70000 becomes 0, 0x01, 0x11, 0x70.
            scsi.failure(
                "read_g1",
                {0x28, 0, static_cast<int>((b >> 24) & 0xFF), static_cast<int>((b >> 16) & 0xFF),
                 static_cast<int>((b >> 8) & 0xFF), static_cast<int>(b & 0xFF), 0, 0, 1, 0},
                sense);
            message("Input/output error. Cannot read source disk");
            message(strf("Retrying from sector %lld.", static_cast<long long>(b)));
            Console::err(kRetryLine);
            // The block is added to the list just after this message, hence the + 1 in the total.
            message(
                strf("Input/output error. Error on sector %lld not corrected. Total of %zu errors.",
                     static_cast<long long>(b), bad.size() + 1));
            bad.push_back(b);
            // Zeros keep the later sectors at their proper offsets in the output. In the step
            // starting at block 256, block 258 is cleared from byte 4096 on.
            memset(&data[static_cast<size_t>((b - block) * 2048)], 0, 2048);
        }
        // For a file, a short write counts as a failure just like an error.
        bool ok = out == 1
                      ? Console::data(data.data(), data.size())
                      : ::write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        if (!ok) {
            message(std::string(strerror(errno)) + ". Cannot write '" + file + "'.");
            if (out != 1)
                close(out);
            return 255;
        }
        block += count;
        // Waits as long as the drive would need for this step, scaled by the store's speed factor
        // through the clock.
        clock.wait(static_cast<double>(count) / blocksPerSecond);
        Console::err(strf("addr: %8lld cnt: %lld\r", static_cast<long long>(block),
                          static_cast<long long>(count)));
    }
    if (out != 1)
        close(out);
    // The time is computed from the nominal rate, not measured. The added 0.1 keeps the division
    // below valid for an empty range.
    double seconds = static_cast<double>(end - first) / blocksPerSecond + 0.1;
    // Unreadable sectors are left out of the amount read, at 2 kB each.
    double kb = static_cast<double>(end - first - static_cast<int64_t>(bad.size())) * 2;
    Console::err(strf("\nTime total: %.3fsec\n", seconds));
    Console::err(strf("Read %.2f kB at %.1f kB/sec.\n", kb, kb / seconds));
    // The output is complete in length by now, but any bad sector still makes the run fail.
    if (!bad.empty()) {
        Console::err("Max corected retry count was 0 (limited to 128).\n");
        Console::err(
            strf("The following %zu sector(s) could not be read correctly:\n", bad.size()));
        for (int64_t b : bad)
            Console::err(strf("%lld\n", static_cast<long long>(b)));
        return 255;
    }
    return 0;
}

}  // namespace drivesim
