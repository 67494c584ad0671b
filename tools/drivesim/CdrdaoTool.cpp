/*
 * Simulates the cdrdao command line against drives kept in a DriveStore. run picks the command;
 * copy reads its options, looks up both drives, takes a snapshot of each state and checks them
 * before any disc data is written. Data blocks then pass from one DiscFile to another in steps
 * paced by a SimClock, while audio tracks are copied as separate files. The new track list reaches
 * the target's stored state through one commit step, shared by the stop, failure and success
 * paths.
 */
#include "CdrdaoTool.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Console.h"
#include "DiscFile.h"
#include "DriveStore.h"
#include "SimClock.h"
#include "StopSignal.h"
#include "Text.h"

namespace drivesim {

namespace {

// cdrdao prints track positions as mm:ss:ff counted from block 0.
std::string msf(int64_t block) {
    // 75 blocks make a second and 4500 a minute. Block 16000 gives 3 minutes, 213 % 60 = 33
    // seconds and 25 blocks left over, so 03:33:25.
    return strf("%02lld:%02lld:%02lld", static_cast<long long>(block / 4500),
                static_cast<long long>(block / 75 % 60), static_cast<long long>(block % 75));
}

void say(const std::string& text) {
    Console::err(text + "\n");
}

}  // namespace

CdrdaoTool::CdrdaoTool(DriveStore& driveStore) : store(driveStore), scsi("cdrdao", false) {}

void CdrdaoTool::deviceLines(const std::string& dev, const DriveState& drive,
                             const std::string& driver) const {
    say(strf("%s: %s %s\tRev: %s", dev.c_str(), drive.vendor.c_str(), drive.model.c_str(),
             drive.revision.c_str()));
    // The driver name only selects a text: a name other than generic-mmc-raw, even an unknown one,
    // is reported as plain Generic SCSI-3/MMC.
    std::string name =
        driver == "generic-mmc-raw" ? "Generic SCSI-3/MMC (raw writing)" : "Generic SCSI-3/MMC";
    say("Using driver: " + name + " - Version 2.0 (options 0x0000)");
    say("");
}

int CdrdaoTool::run(const std::vector<std::string>& args) {
    say("Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>");
    if (args.empty()) {
        say("Usage: cdrdao <command> [options] [toc-file]");
        say("command:");
        say("  copy      - copies CD");
        say("  scanbus   - scan for devices");
        return 1;
    }
    if (args[0] == "copy")
        return copy(args);
    // The banner printed at the top of run is the whole answer to this command.
    if (args[0] == "version")
        return 0;
    if (args[0] == "scanbus") {
        for (const std::string& name : store.names()) {
            DriveState d = store.load(name);
            say(strf("%s : %s, %s, %s", d.devArg.c_str(), d.vendor.c_str(), d.model.c_str(),
                     d.revision.c_str()));
        }
        return 0;
    }
    say("ERROR: Illegal command: " + args[0]);
    return 1;
}

int CdrdaoTool::copy(const std::vector<std::string>& args) {
    std::string source, target, sourceDriver = "generic-mmc", driver = "generic-mmc";
    bool simulate = false, noPause = false, eject = false;
    int speed = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the following argument and moves i past it, so the loop does not read it again as
        // an option. When the option is the last argument, out keeps its old value.
        auto value = [&](std::string& out) {
            if (i + 1 < args.size())
                out = args[++i];
        };
        if (a == "--source-device")
            value(source);
        else if (a == "--device")
            value(target);
        else if (a == "--source-driver")
            value(sourceDriver);
        else if (a == "--driver")
            value(driver);
        else if (a == "--speed") {
            std::string s;
            value(s);
            // A missing or unreadable number becomes 0, which later selects the writer's maximum
            // speed.
            speed = static_cast<int>(parseInteger(s).value_or(0));
        } else if (a == "--simulate")
            simulate = true;
        else if (a == "-n")
            noPause = true;
        else if (a == "--eject")
            eject = true;
        else if (a == "-v" || a == "--buffers" || a == "--datafile" || a == "--paranoia-mode" ||
                 a == "--session") {
            // These options carry a value that has to be consumed as well; otherwise the 2 of "-v
            // 2" would end up in the last branch as an illegal option.
            std::string ignored;
            value(ignored);
        } else if (a == "--on-the-fly" || a == "--fast-toc" || a == "--keepimage" ||
                   a == "--reload" || a == "--force" || a == "--overburn" || a == "--with-cddb" ||
                   a == "--keep") {
            // accepted
        } else {
            say("ERROR: Illegal option: " + a);
            return 1;
        }
    }
    if (target.empty())
        target = "0,0,0";
    // cdrdao opens the writer first, then the reader.
    auto targetName = store.findByDevice(target);
    auto sourceName = store.findByDevice(source);
    if (!sourceName || !targetName) {
        // If neither drive is found, the target is the one reported.
        const std::string& missing = !targetName ? target : source;
        say("ERROR: Unable to open SCSI device " + missing + ": No such file or directory.");
        say("ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device "
            "0,6,0, --device ATA:0,0,0 or --device /dev/cdrom");
        say("ERROR: Cannot setup device " + missing + ".");
        return 1;
    }
    bool hang = false, noSuchDevice = false, senseError = false;
    // The three faults are taken in the same update that closes the tray, even if the first of
    // them already ends the run. After closing, the state is settled a second time, because the
    // first settle still saw an open tray.
    DriveState writer = store.update(*targetName, [&](DriveState& d) {
        store.settle(d);
        hang = d.takeFault("hang").has_value();
        noSuchDevice = d.takeFault("no-such-device").has_value();
        senseError = d.takeFault("sense-error").has_value();
        if (d.trayOpen) {
            d.trayOpen = false;
            store.noteTrayClosed(d);
            store.settle(d);
        }
    });
    DriveState reader = store.update(*sourceName, [&](DriveState& d) {
        store.settle(d);
        if (d.trayOpen) {
            d.trayOpen = false;
            store.noteTrayClosed(d);
        }
    });
    // Acted on after both updates have returned, not from inside a store callback.
    if (hang)
        StopSignal::hang();
    if (noSuchDevice) {
        say("cdrdao: No such device or address. Cannot send SCSI cmd via ioctl");
        say("ERROR: Cannot setup device " + target + ".");
        return 1;
    }
    deviceLines(source, reader, sourceDriver);
    deviceLines(target, writer, driver);
    if (!reader.hasMedium() || !writer.hasMedium()) {
        say("ERROR: Unit not ready, giving up.");
        return 1;
    }
    if (reader.tracks.empty()) {
        say("ERROR: Source disk is empty.");
        return 1;
    }
    // One message covers three cases: a disc with content, a medium this drive cannot write, and a
    // DVD.
    if (!writer.isBlank() || !writer.canWrite(writer.medium) || writer.isDvd()) {
        say("ERROR: Inserted disk is not empty.");
        return 1;
    }
    std::vector<Track> tracks;
    for (const Track& t : reader.tracks)
        if (t.session == 1)
            tracks.push_back(t);
    // The lead-out begins where the furthest track ends once its run-out is taken off: a track at
    // 0 with length 1000 and runout 2 ends at 998.
    int64_t leadout = 0;
    for (const Track& t : tracks)
        leadout = std::max(leadout, t.start + t.length - t.runout);
    bool audioFirst = tracks.front().audio;
    say("Reading toc and track data...");
    say("");
    say("Track   Mode    Flags  Start                Length");
    say("------------------------------------------------------------");
    for (size_t i = 0; i < tracks.size(); ++i) {
        const Track& t = tracks[i];
        int64_t length = t.length - t.runout;
        say(strf("%2zu      %-5s   %d      %s(%6lld)     %s(%6lld)", i + 1,
                 t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4, msf(t.start).c_str(),
                 static_cast<long long>(t.start), msf(length).c_str(),
                 static_cast<long long>(length)));
    }
    say(strf("Leadout %-5s   %d      %s(%6lld)", audioFirst ? "AUDIO" : "DATA", audioFirst ? 0 : 4,
             msf(leadout).c_str(), static_cast<long long>(leadout)));
    say("");
    say(strf("PQ sub-channel reading (%s track) is supported, data format is BCD.",
             audioFirst ? "audio" : "data"));
    say("");
    // A disc filled exactly to its capacity is still accepted.
    if (leadout > writer.capacity) {
        say(strf(
            "ERROR: Length of toc (%s, %lld blocks) exceeds capacity of CD-R (%s, %lld blocks).",
            msf(leadout).c_str(), static_cast<long long>(leadout), msf(writer.capacity).c_str(),
            static_cast<long long>(writer.capacity)));
        return 1;
    }
    // A requested speed is capped by the drive: 48 on a 16x writer gives 16, while 0 or a negative
    // number gives the maximum.
    int useSpeed = speed > 0 ? std::min(speed, writer.maxWriteSpeed()) : writer.maxWriteSpeed();
    SimClock clock(store.speedFactor());
    say(strf("Starting write %sat speed %d...", simulate ? "simulation " : "", useSpeed));
    if (!noPause) {
        say("Pausing 10 seconds - hit CTRL-C to abort.");
        clock.wait(10);
    }
    say("Process can be aborted with QUIT signal (usually CTRL-\\).");
    if (writer.burnfree)
        say("Turning BURN-Proof on");
    say("Writing lead-in and gap...");

    DiscFile from(reader.node, false);
    // Stays null in a simulation; the copy steps below test it before writing anything.
    std::unique_ptr<DiscFile> to;
    if (!simulate)
        to = std::make_unique<DiscFile>(writer.node, true);
    // The product is taken before the shift. 512 blocks of 2048 bytes are exactly 1 MB, so each
    // full step of the loop below advances the display by one.
    const int64_t totalMb = leadout * 2048 >> 20;
    int64_t done = 0;
    // Starts at -1 so that the first step prints a line even while the count is still 0 MB.
    int64_t lastMb = -1;
    std::vector<Track> copied;
    StopSignal::install();
    bool failed = false;
    for (size_t i = 0; i < tracks.size() && !failed; ++i) {
        const Track& t = tracks[i];
        say(strf("Writing track %02zu (mode %s)...", i + 1,
                 t.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 "));
        int64_t length = t.length - t.runout;
        std::string audioSource = store.audioTrackPath(reader, static_cast<int>(i + 1));
        if (t.audio && to) {
            // An audio track is copied whole up front; the block loop then only accounts for its
            // time and progress. The error_code overloads keep a missing file from throwing, and
            // overwrite_existing replaces a file already at the target path.
            std::error_code ec;
            std::filesystem::path out = store.audioTrackPath(writer, static_cast<int>(i + 1));
            std::filesystem::create_directories(out.parent_path(), ec);
            std::filesystem::copy_file(audioSource, out,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
        // b advances at the end of a step, after its wait has completed. A track of 1300 blocks is
        // handled as 512, 512 and 276.
        for (int64_t b = 0; b < length && !failed;) {
            int64_t count = std::min<int64_t>(512, length - b);
            // The injected fault strikes before the step's data is written, once more than a third
            // of the disc is done. With a lead-out of 3000 that is at done = 1024, the start of
            // the third step.
            if (senseError && done > (leadout / 3)) {
                Console::err("\n");
                scsi.failure("write", {0x2A, 0, 0, 0, 0x4E, 0x22, 0, 0, 0x17, 0}, {3, 0x0C, 0x00},
                             static_cast<long>(t.start + b), false, 47104, 180);
                say("ERROR: Write data failed.");
                say("ERROR: Writing failed - buffer under run?");
                say("ERROR: Writing failed.");
                failed = true;
                break;
            }
            // Source and target use the same block address, so the copied track list stays valid
            // without shifting any start.
            if (to && !t.audio)
                to->writeBlocks(t.start + b, from.readBlocks(t.start + b, count));
            // One-speed is 75 blocks a second, so 512 blocks at 16x take about 0.43 seconds. A
            // false result ends the track without counting this step.
            if (!clock.wait(static_cast<double>(count) / (75.0 * useSpeed)))
                break;
            b += count;
            done += count;
            int64_t mb = done * 2048 >> 20;
            if (mb != lastMb) {
                lastMb = mb;
                Console::err(strf("Wrote %lld of %lld MB (Buffers 100%% %3d%%).\r",
                                  static_cast<long long>(mb), static_cast<long long>(totalMb),
                                  mb % 4 == 1 ? 96 : 99));
            }
        }
        // The run-out was not copied, so the length excludes it and the field is cleared. This
        // also runs for the track in which the block loop broke off.
        Track c = t;
        c.runout = 0;
        c.length = length;
        copied.push_back(c);
        if (StopSignal::requested())
            break;
    }
    auto commit = [&]() {
        if (simulate)
            return;
        // The serial comes from the snapshot taken at the start. If another disc is in the drive
        // by now, its state is left alone.
        int64_t serial = writer.mediumSerial;
        store.update(*targetName, [&](DriveState& d) {
            if (d.mediumSerial != serial)
                return;
            d.tracks = copied;
            d.closed = true;
        });
    };
    // The tracks are stored first, as nothing in this branch follows the re-raised signal.
    if (StopSignal::requested()) {
        commit();
        StopSignal::reraise();
    }
    if (failed) {
        commit();
        return 1;
    }
    // Ends the progress line, which so far returned to its own start with each carriage return.
    Console::err("\n");
    say(strf("Wrote %lld blocks. Buffer fill min 96%%/max 100%%.", static_cast<long long>(done)));
    say("Writing lead-out...");
    // The lead-out counts as 6750 blocks: 90 seconds at 1x, about 5.6 at 16x.
    clock.wait(6750.0 / (75.0 * useSpeed));
    say("Flushing cache...");
    commit();
    say(simulate ? "Simulation finished successfully." : "Writing finished successfully.");
    say("On-the-fly CD copying finished successfully.");
    // Reached after a successful run, simulated ones included; the failure paths leave the tray
    // closed.
    if (eject)
        store.update(*targetName, [](DriveState& d) { d.trayOpen = true; });
    return 0;
}

}  // namespace drivesim
