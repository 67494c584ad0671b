/*
 * Plays a formatting run on a simulated DVD: it parses the options, prepares the drive, refuses
 * unsuitable media, shows timed progress and then records the result. The drive's state is updated
 * twice, once to close the tray and load a disc and once to wipe it, with the lock released during
 * the long progress in between. The medium's serial number ties the two updates together. Apart
 * from the usage and open failures, which end with 0, errors return 128 plus an errno value.
 */
#include "DvdFormatTool.h"

#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>

#include "Console.h"
#include "DiscFile.h"
#include "DriveStore.h"
#include "SimClock.h"
#include "StopSignal.h"
#include "Text.h"

namespace drivesim {

namespace {

void say(const std::string& text) {
    Console::err(text + "\n");
}

// The plus-minus sign as dvd+rw-format prints it: in the locale's character
// set (UTF-8, else the ISO 8859-1 byte).
std::string plusMinus() {
    // Without this call the program stays in the "C" locale and nl_langinfo would not report the
    // user's character set.
    setlocale(LC_CTYPE, "");
    return std::string(nl_langinfo(CODESET)) == "UTF-8" ? "\u00b1" : "\xb1";
}

}  // namespace

int DvdFormatTool::run(const std::vector<std::string>& args) {
    say("* BD/DVD" + plusMinus() +
        "RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.");
    bool force = false, blank = false, gui = false;
    std::string node;
    for (const std::string& a : args) {
        // Matching the prefix covers "-force=full" as well; the same goes for -blank. Of several
        // device paths the last one counts.
        if (startsWith(a, "-force"))
            force = true;
        else if (startsWith(a, "-blank"))
            blank = true;
        else if (a == "-gui")
            gui = true;
        else if (a == "-lead-out" || startsWith(a, "-ssa")) {
            // accepted
        } else if (!a.empty() && a[0] != '-') {
            node = a;
        }
    }
    if (node.empty()) {
        say("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]]");
        say("         [-ssa[=none|default|max|XXXm]] /dev/dvd");
        return 0;  // dvd+rw-format 7.1 ends its usage note with status 0
    }
    auto name = store.findByDevice(node);
    // findByDevice also knows addresses such as "0,0,0", but this tool opens a path, so an
    // argument without a slash is refused.
    if (!name || node.find('/') == std::string::npos) {
        say(":-( unable to open(\"" + node + "\"): No such file or directory");
        return 0;  // so does its open failure
    }
    bool hang = false;
    DriveState drive = store.update(*name, [&](DriveState& d) {
        hang = d.takeFault("hang").has_value();
        if (d.trayOpen) {
            // The tray is closed before settle() runs, so a disc lying in it is kept and the
            // autoloader fills just an empty drive.
            d.trayOpen = false;
            store.noteTrayClosed(d);
        }
        store.settle(d);
    });
    // Hanging starts after update() has returned, so the drive's lock is not held meanwhile.
    if (hang)
        StopSignal::hang();
    int64_t wait = drive.readyAtMs - SimClock::nowMs();
    if (wait > 0)
        usleep(static_cast<useconds_t>(wait * 1000));
    if (!drive.hasMedium()) {
        say(":-( no media mounted, exiting...");
        // 123 is ENOMEDIUM on Linux, which makes the status 251; the 124 below is EMEDIUMTYPE and
        // gives 252.
        return 0x80 | 123;
    }
    const std::string& m = drive.medium;
    bool rewritable = m == "DVD+RW" || m == "DVD-RW" || m == "DVD-RAM";
    if (!rewritable || !drive.canWrite(m)) {
        say(":-( mounted media doesn't appear to be DVD" + plusMinus() + "RW or DVD-RAM");
        return 0x80 | 124;
    }
    double gigabytes = static_cast<double>(drive.capacity) * 2048 / 1e9;
    if (m == "DVD-RW")
        say(strf("* %.1fGB DVD-RW media in %s mode detected.", gigabytes,
                 drive.formatted ? "Restricted Overwrite" : "Sequential"));
    else
        say(strf("* %.1fGB %s media detected.", gigabytes, m.c_str()));
    if (blank && m != "DVD-RW") {
        say(":-( -blank is not applicable to " + m + " media");
        return 0x80 | EINVAL;
    }
    // Blanking needs no -force, even on a formatted disc. The size shown is capacity times 2, as a
    // block holds 2 KB.
    if (!blank && drive.formatted && !force) {
        say(
            strf(":-( media is already formatted, lead-out is currently at %lld KB which is "
                 "100.0%% of total capacity.",
                 static_cast<long long>(drive.capacity * 2)));
        say("- you have the option to re-run dvd+rw-format with:");
        say("  -lead-out  to elicit lead-out relocation for better DVD-ROM compatibility, data is "
            "not affected;");
        say("  -force     to enforce new format (not recommended) and wipe the data.");
        return 0x80 | EBUSY;
    }
    const char* action = blank ? "blanking" : "formatting";
    SimClock clock(store.speedFactor());
    const double seconds = blank ? 60 : 90;
    const char spinner[] = "|/-\\";
    if (!gui)
        Console::err(strf("* %s ", action));
    // There are 67 figures with 66 equal waits between them, adding up to 60 or 90 simulated
    // seconds. Step 1 shows "1.5/", and the last step ends in a percent sign.
    for (int step = 0; step <= 66; ++step) {
        double percent = step * 100.0 / 66;
        if (gui) {
            say(strf("* %s %.1f%%", action, percent));
        } else {
            std::string figure = strf("%.1f%c", percent, step == 66 ? '%' : spinner[step % 4]);
            // As many backspaces as characters put the cursor back, so the next figure overwrites
            // this one.
            Console::err(figure + std::string(figure.size(), '\b'));
        }
        if (step < 66)
            clock.wait(seconds / 66);
    }
    if (!gui)
        Console::err("\n");
    int64_t serial = drive.mediumSerial;
    store.update(*name, [&](DriveState& d) {
        // If the disc was exchanged during the progress, the new one must not be wiped.
        if (d.mediumSerial != serial)
            return;
        d.tracks.clear();
        d.closed = false;
        d.unfixated = false;
        // Blanking returns a DVD-RW to sequential mode, while formatting marks the disc as
        // overwritable.
        d.formatted = !blank;
        DiscFile disc(d.node, true);
        disc.truncate(0);
    });
    return 0;
}

}  // namespace drivesim
