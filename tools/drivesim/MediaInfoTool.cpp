/*
 * Answers one device path with a report on the medium in the simulated drive. A single store
 * update applies pending changes and hands back a copy of the drive state; the waiting and the
 * report then work from that copy. The text grows in one string that goes out in a single call at
 * the end. Whether the disc is blank, overwritable, open for appending or finished decides its
 * status, its session and track counts, and the track blocks.
 */
#include "MediaInfoTool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Console.h"
#include "DriveStore.h"
#include "SimClock.h"
#include "StopSignal.h"
#include "Text.h"

namespace drivesim {

int MediaInfoTool::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        Console::err("usage: dvd+rw-mediainfo /dev/dvd\n");
        // The exit status is an errno value with bit 7 set; EINVAL is 22 on Linux, so this returns
        // 150.
        return 0x80 | EINVAL;
    }
    const std::string& node = args[0];
    auto name = store.findByDevice(node);
    // A name without a slash is refused even when the store finds a drive for it, so an address
    // such as 0,0,0 does not get through here.
    if (!name || node.find('/') == std::string::npos) {
        Console::err(node + ": unable to open: No such file or directory\n");
        return 0x80 | ENOENT;
    }
    bool hang = false;
    // The lambda changes the stored drive, and d is the state after those changes.
    DriveState d = store.update(*name, [&](DriveState& s) {
        // The fault is only noted here and acted on after the update has returned, so the hang
        // does not happen in the middle of a state change.
        hang = s.takeFault("hang").has_value();
        // The tray is closed before settle() runs, so settling works on a drive that is already
        // shut.
        if (s.trayOpen) {
            s.trayOpen = false;
            store.noteTrayClosed(s);
        }
        store.settle(s);
    });
    if (hang)
        StopSignal::hang();
    // readyAtMs is a point in time, not a duration. A drive ready 1500 ms from now sleeps
    // 1,500,000 microseconds, and one whose time has passed does not sleep.
    int64_t wait = d.readyAtMs - SimClock::nowMs();
    if (wait > 0)
        usleep(static_cast<useconds_t>(wait * 1000));

    std::string text =
        strf("INQUIRY:                [%s][%s][%s]\n", fixedWidth(d.vendor, 8).c_str(),
             fixedWidth(d.model, 16).c_str(), fixedWidth(d.revision, 4).c_str());
    // Without a medium the inquiry line still goes to standard output, while the complaint goes to
    // standard error. The status is 128 + 123 = 251.
    if (!d.hasMedium()) {
        Console::out(text);
        Console::err(":-( no media mounted, exiting...\n");
        return 0x80 | 123;
    }
    const MediumType* type = d.type();
    std::string mounted = type->mountedMedia;
    // The medium type has one fixed text, but a DVD-RW changes its description once it is
    // formatted, so that case overrides the table.
    if (d.medium == "DVD-RW" && d.formatted)
        mounted = "13h, DVD-RW Restricted Overwrite";
    int speed = d.maxWriteSpeed();
    text += "GET [CURRENT] CONFIGURATION:\n";
    text += " Mounted Media:         " + mounted + "\n";
    if (type->dvd) {
        text += std::string(" Media ID:              ") +
                (startsWith(d.medium, "DVD+") ? "DRAVNEL/001" : "DRAVNEL SIM") + "\n";
        // One DVD speed step is 1385 KB/s, so speed 4 prints as 4.0x1385=5540KB/s.
        text += strf(" Current Write Speed:   %.1fx1385=%dKB/s\n", static_cast<double>(speed),
                     speed * 1385);
        text += strf(" Write Speed #0:        %.1fx1385=%dKB/s\n", static_cast<double>(speed),
                     speed * 1385);
        // The descriptor gives the last block address, not the block count, hence capacity - 1.
        text += strf(" Speed Descriptor#0:    00/%lld R@%.1fx1385=%dKB/s W@%.1fx1385=%dKB/s\n",
                     static_cast<long long>(d.capacity - 1), static_cast<double>(d.dvdSpeed),
                     d.dvdSpeed * 1385, static_cast<double>(speed), speed * 1385);
        text += "READ DVD STRUCTURE[#0h]:\n";
        text += " Media Book Type:       00h, DVD-ROM book [revision 0]\n";
        text += strf(" Legacy lead-out at:    %lld*2KB=%lld\n", static_cast<long long>(d.capacity),
                     static_cast<long long>(d.capacity * 2048));
    }
    // At least one session is reported, even when sessionCount() is zero.
    int sessions = std::max(1, d.sessionCount());
    // An open disc is recorded, not closed and not overwritable. Its next, still empty session is
    // counted too, so two recorded sessions print as 3 with the last one "empty".
    bool sequentialOpen = !d.isOverwritable() && !d.closed && !d.isBlank() && type->recordable;
    std::string status = d.isBlank() ? "blank" : sequentialOpen ? "appendable" : "complete";
    text += "READ DISC INFORMATION:\n";
    text += " Disc status:           " + status + "\n";
    text += strf(" Number of Sessions:    %d\n", sequentialOpen ? sessions + 1 : sessions);
    text += std::string(" State of Last Session: ") +
            (d.isBlank() || sequentialOpen ? "empty" : "complete") + "\n";
    // A blank or open disc has one empty track beyond the recorded ones: two tracks on an open
    // disc count as 3. Overwritable media count as a single track whatever the list holds.
    int trackCount = static_cast<int>(d.tracks.size()) + (d.isBlank() || sequentialOpen ? 1 : 0);
    if (d.isOverwritable())
        trackCount = 1;
    text +=
        strf(" \"Next\" Track:          %d\n", d.isOverwritable() ? 1 : std::max(1, trackCount));
    text += strf(" Number of Tracks:      %d\n", trackCount);
    if (d.medium == "DVD+RW" || d.medium == "DVD-RW" || d.medium == "DVD-RAM") {
        text += "READ FORMAT CAPACITIES:\n";
        text += strf(" %s:\t\t%lld*2048=%lld\n", d.formatted ? "formatted" : "unformatted",
                     static_cast<long long>(d.capacity), static_cast<long long>(d.capacity * 2048));
        text += strf(" 26h(0):\t\t%lld*2048=%lld\n", static_cast<long long>(d.capacity),
                     static_cast<long long>(d.capacity * 2048));
    }
    // DVD+R (also double layer) reports the ROM compatibility address and
    // shows the tracks of an open disc as invisible.
    const bool plusR = startsWith(d.medium, "DVD+R") && d.medium != "DVD+RW";
    // Appends one track block to text. The start address doubles as the next writable address, so
    // writable may be true only for a track with nothing in it yet.
    auto trackBlock = [&](int number, const char* state, int64_t start, int64_t size,
                          int64_t freeBlocks, bool writable) {
        text += strf("READ TRACK INFORMATION[#%d]:\n", number);
        text += std::string(" Track State:           ") + state + "\n";
        text += strf(" Track Start Address:   %lld*2KB\n", static_cast<long long>(start));
        if (writable)
            text += strf(" Next Writable Address: %lld*2KB\n", static_cast<long long>(start));
        text += strf(" Free Blocks:           %lld*2KB\n", static_cast<long long>(freeBlocks));
        text += strf(" Track Size:            %lld*2KB\n", static_cast<long long>(size));
        if (plusR)
            text += " ROM Compatibility LBA: 270336\n";
    };
    // Blank is tested before overwritable, so an overwritable medium that is still blank gets a
    // blank, writable track instead of a complete one.
    if (d.isBlank()) {
        trackBlock(1, "blank", 0, d.capacity, d.capacity, true);
    } else if (d.isOverwritable()) {
        trackBlock(1, "complete", 0, d.capacity, 0, false);
    } else {
        for (size_t i = 0; i < d.tracks.size(); ++i)
            trackBlock(static_cast<int>(i + 1), plusR && sequentialOpen ? "invisible" : "complete",
                       d.tracks[i].start, d.tracks[i].length, 0, false);
        if (sequentialOpen) {
            // The empty track covers everything left: with capacity 1000 and next 300, both its
            // size and its free blocks are 700.
            int64_t next = d.nextWritable();
            trackBlock(static_cast<int>(d.tracks.size() + 1), "blank", next, d.capacity - next,
                       d.capacity - next, true);
        }
    }
    if (plusR && !d.tracks.empty()) {
        text += "FABRICATED TOC:\n";
        for (size_t i = 0; i < d.tracks.size(); ++i)
            text += strf(" Track#%-3zu:             17@%lld\n", i + 1,
                         static_cast<long long>(d.tracks[i].start));
        text += strf(" Track#AA :             17@%lld\n", static_cast<long long>(d.usedEnd()));
        text += strf(" Multi-session Info:    #%d@%lld\n", d.sessionCount(),
                     static_cast<long long>(d.lastSessionStart()));
    }
    text +=
        strf("READ CAPACITY:          %lld*2048=%lld\n", static_cast<long long>(d.readableEnd()),
             static_cast<long long>(d.readableEnd() * 2048));
    Console::out(text);
    return 0;
}

}  // namespace drivesim
