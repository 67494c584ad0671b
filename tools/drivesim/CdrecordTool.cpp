/*
 * Answers a cdrecord or wodim command line from simulated drives whose state lives in a
 * DriveStore. The arguments are first turned into an Options record; run then picks a drive, takes
 * its pending faults, prints the identity lines and carries out one action, chosen by a fixed
 * order of tests. Two one-shot flags set from the faults feed unitState, so the SCSI trace, the
 * error sense and the readiness checks agree with one another. The flavour decides wording, exit
 * codes in places, and whether some texts go to standard output or standard error. Changes to a
 * drive go through DriveStore::update; a loaded DriveState is a copy and goes stale after one.
 */
#include "CdrecordTool.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "Console.h"
#include "DriveStore.h"
#include "StopSignal.h"
#include "Text.h"

namespace drivesim {

namespace {

// Adds the 150 frames (two seconds) that lie before block 0, at 75 frames a second, so block 0
// prints as 00:02:00. Addresses in the lead-in are still negative after that and wrap at 100
// minutes, which is 450000 frames: -11634 becomes 438516 and prints as 97:26:66.
std::string msf(int64_t lba) {
    int64_t frames = lba + 150;
    if (frames < 0)
        frames += 450000;
    return strf("%02lld:%02lld:%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
}

// ATIP times are printed as mm:ss/ff.
std::string atipMsf(int64_t lba) {
    // Same sum as msf, with a slash before the frames: -11077 + 150 + 450000 is 439073, which
    // prints as 97:34/23.
    int64_t frames = lba + 150;
    if (frames < 0)
        frames += 450000;
    return strf("%02lld:%02lld/%02lld", static_cast<long long>(frames / 4500),
                static_cast<long long>(frames / 75 % 60), static_cast<long long>(frames % 75));
}

// wodim names itself "wodim" when started as plain "cdrecord" (Debian's
// link), and otherwise by argv[0] as given.
std::string messagePrefix(const std::string& program, CdrecordTool::Flavour kind) {
    // Applies to the base name, so /usr/bin/cdrecord becomes "wodim" as well, while /usr/bin/wodim
    // keeps its path in the messages.
    if (kind == CdrecordTool::Flavour::Wodim && baseName(program) == "cdrecord")
        return "wodim";
    return program;
}

// dev=B,T,L: wodim maps the address to a block device and warns.
bool pseudoScsiAddress(const std::string& dev) {
    // The trailing %c must find nothing, which makes the match cover the whole string: "0,1,0"
    // converts 3 items and passes, "0,1,0x" converts 4 and "/dev/sr0" none.
    int bus, target, lun;
    char end;
    return sscanf(dev.c_str(), "%d,%d,%d%c", &bus, &target, &lun, &end) == 3;
}

}  // namespace

// scsi is built from the member program, which already holds the mapped name, and not from
// programName. Members are initialised in the order the class declares them, so program has to be
// declared ahead of scsi.
CdrecordTool::CdrecordTool(DriveStore& driveStore, std::string programName, Flavour kind)
    : store(driveStore),
      program(messagePrefix(programName, kind)),
      flavour(kind),
      scsi(program, kind == Flavour::Wodim),
      clock(driveStore.speedFactor()) {}

void CdrecordTool::errorLine(const std::string& text) const {
    Console::err(message(text));
}

// Reads the arguments from left to right without stopping at an error: a bad argument is kept in
// badOption, and run reports it after the whole line has been read. Track attributes collect in
// next until a path or "-" completes the track.
CdrecordTool::Options CdrecordTool::parse(const std::vector<std::string>& args) const {
    Options o;
    TrackSpec next;  // attributes that apply to the next track
    // Unlike the fields of next, these two stay in force for the tracks that follow until -data or
    // -nopad switches them off.
    bool audioMode = false, padMode = false;
    for (std::string arg : args) {
        // A lone dash is a track read from standard input. It is handled before the other tests,
        // since it would otherwise be taken for an option.
        if (arg == "-") {
            next.path = "-";
            next.audio = audioMode;
            next.pad = padMode || next.pad;
            o.tracks.push_back(next);
            // A fresh record keeps tsize, padsize and isosize from leaking into the following
            // track.
            next = TrackSpec();
            continue;
        }
        // Long options may have two dashes: "--devices" is read as "-devices". A bare "--" is left
        // alone and ends up as a bad option.
        if (startsWith(arg, "--") && arg.size() > 2)
            arg = arg.substr(1);
        size_t eq = arg.find('=');
        // Options with a value may carry leading dashes, so "-dev=0,1,0" is read as "dev=0,1,0".
        // The place of the equals sign is looked up again because removing the dashes moves it.
        if (arg[0] == '-' && eq != std::string::npos) {
            size_t dashes = arg.find_first_not_of('-');
            arg = arg.substr(dashes);
            eq = arg.find('=');
        }
        // Without a dash or an equals sign, the argument is a track file. A path that holds an
        // equals sign does not reach this branch; it is read as key and value.
        if (arg[0] != '-' && eq == std::string::npos) {
            next.path = arg;
            std::string lowerName = lower(arg);
            // The suffix is compared in lower case, so TRACK.WAV is audio without -audio, even
            // after -data.
            next.audio = audioMode || endsWith(lowerName, ".wav") || endsWith(lowerName, ".au");
            next.pad = padMode || next.pad;
            o.tracks.push_back(next);
            next = TrackSpec();
            continue;
        }
        // Unreadable numbers are forgiven for two keys: speed falls back to 0 and gracetime to 9,
        // and a negative gracetime is raised to 0. The size keys below instead mark the argument
        // as bad.
        if (eq != std::string::npos) {
            std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
            if (key == "dev")
                o.dev = value;
            else if (key == "speed")
                o.speed = static_cast<int>(parseInteger(value).value_or(0));
            else if (key == "blank")
                o.blank = value;
            else if (key == "gracetime")
                o.gracetime =
                    static_cast<int>(std::max<int64_t>(0, parseInteger(value).value_or(9)));
            else if (key == "driveropts")
                o.driveropts = value;
            else if (key == "tsize") {
                // -1 is the value tsize gets when the size cannot be read; run stops on badOption
                // before such a track is used.
                auto size = parseSize(value);
                if (!size)
                    o.badOption = arg;
                next.tsize = size.value_or(-1);
            } else if (key == "padsize") {
                auto size = parseSize(value);
                if (!size)
                    o.badOption = arg;
                next.padsize = size.value_or(0);
            } else if (key == "fs") {
                // An unreadable size leaves the current fifo size in place. Values under 64 KB are
                // raised to 65536 bytes, so the fifo is never empty.
                auto size = parseSize(value);
                if (!size)
                    o.badOption = arg;
                // fs=0 reads without a fifo: the smallest one stands in for it
                o.fifoBytes = std::max<int64_t>(64 * 1024, size.value_or(o.fifoBytes));
            } else if (key == "pregap" || key == "defpregap" || key == "ts" ||
                       key == "timeout" || key == "debug" || key == "kdebug" || key == "kd" ||
                       key == "driver" || key == "mcn" || key == "isrc" || key == "index" ||
                       key == "textfile" || key == "cuefile" || key == "msifile" ||
                       key == "formattype" || key == "minbuf") {
                // accepted; nothing the simulated drive needs
            } else if (o.badOption.empty()) {
                // Keeps the first unknown argument, which is the one the user should look at
                // first.
                o.badOption = arg;
            }
            continue;
        }
        // Takes a dash followed by nothing but the letter v and counts the letters, so -vvv adds
        // 3. "-verbose" holds other letters and falls through to its own test, which adds 1.
        if (arg.find_first_not_of('v', 1) == std::string::npos && arg.size() > 1) {
            o.verbose += static_cast<int>(arg.size() - 1);
        } else if (arg.find_first_not_of('V', 1) == std::string::npos && arg.size() > 1) {
            // Counted apart from -v: this level switches on the SCSI trace, the other the extra
            // device lines.
            o.scsiVerbose += static_cast<int>(arg.size() - 1);
        } else if (arg == "-verbose")
            o.verbose++;
        else if (arg == "-Verbose")
            o.scsiVerbose++;
        else if (arg == "-version")
            o.version = true;
        else if (arg == "-help" || arg == "-h")
            o.help = true;
        else if (arg == "-scanbus" || arg == "-devices")
            o.scanbus = true;
        else if (arg == "-inq")
            o.inquiry = true;
        else if (arg == "-prcap")
            o.prcap = true;
        else if (arg == "-checkdrive")
            o.checkdrive = true;
        else if (arg == "-eject")
            o.eject = true;
        else if (arg == "-load" || arg == "-lock")
            o.load = true;
        else if (arg == "-atip")
            o.atip = true;
        else if (arg == "-toc")
            o.toc = true;
        else if (arg == "-msinfo")
            o.msinfo = true;
        else if (arg == "-multi")
            o.multi = true;
        else if (arg == "-dummy")
            o.dummy = true;
        else if (arg == "-waiti")
            o.waiti = true;
        else if (arg == "-overburn" || arg == "-ignsize")
            o.overburn = o.overburn || arg == "-overburn";
        else if (arg == "-nofix")
            o.nofix = true;
        else if (arg == "-tao")
            o.mode = "TAO";
        else if (arg == "-dao" || arg == "-sao")
            o.mode = "SAO";
        else if (arg == "-raw" || arg == "-raw96r" || arg == "-raw96p" || arg == "-raw16" ||
                 arg == "-clone")
            o.mode = "RAW";
        else if (arg == "-audio")
            audioMode = true;
        else if (arg == "-data" || arg == "-mode2" || arg == "-xa" || arg == "-xa1" ||
                 arg == "-xa2" || arg == "-xamix" || arg == "-cdi")
            audioMode = false;
        else if (arg == "-pad")
            padMode = true;
        else if (arg == "-nopad")
            padMode = false;
        else if (arg == "-isosize")
            next.isosize = true;
        else if (arg == "-fix")
            o.fix = true;
        else if (arg == "-s" || arg == "-silent" || arg == "-immed" || arg == "-force" ||
                 arg == "-preemp" || arg == "-nopreemp" || arg == "-copy" || arg == "-nocopy" ||
                 arg == "-scms" || arg == "-swab" || arg == "-text" || arg == "-useinfo" ||
                 arg == "-shorttrack" || arg == "-noshorttrack" || arg == "-reset" ||
                 arg == "-abort" || arg == "-setdropts" || arg == "-format" || arg == "-packet" ||
                 arg == "-noclose") {
            // accepted without effect on the simulated disc
        } else if (o.badOption.empty()) {
            o.badOption = arg;
        }
    }
    // Attributes given after the last track are still in next and are dropped here, so an -isosize
    // at the end of the line has no effect.
    return o;
}

// --- fixed texts -----------------------------------------------------------

void CdrecordTool::printVersion() const {
    if (flavour == Flavour::Wodim) {
        // wodim prints its version text on standard error.
        Console::err(
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
            "Wodim 1.1.11\n"
            "Copyright (C) 2006 Cdrkit suite contributors\n"
            "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n");
    } else {
        // For this flavour the version text is the banner, and it goes to standard output.
        printBanner();
    }
}

// Prints nothing for wodim, so callers need no test of their own.
void CdrecordTool::printBanner() const {
    if (flavour == Flavour::Cdrecord)
        Console::out(
            "Cdrecord-Clone 2.01 (x86_64-unknown-linux-gnu) Copyright (C) 1995-2004 Joerg "
            "Schilling\n");
}

// Goes to standard error for -help as well as for errors, which leaves standard output empty in
// both cases. The name in the first line is fixed by the flavour and does not follow the path the
// program was started with.
void CdrecordTool::printUsage() const {
    std::string name = flavour == Flavour::Wodim ? "wodim" : "cdrecord";
    Console::err(
        "Usage: " + name + " [options] track1...trackn\n" +
        "Options:\n"
        "\t-version\tprint version information and exit\n"
        "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
        "\tgracetime=#\tset the grace time before starting to write to #.\n"
        "\ttimeout=#\tset the default SCSI command timeout to #.\n"
        "\tdebug=#,-d\tSet to # or increment misc debug level\n"
        "\tkdebug=#,kd=#\tdo Kernel debugging\n"
        "\t-verbose,-v\tincrement general verbose level by one\n"
        "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
        "\t-silent,-s\tdo not print status of failed SCSI commands\n"
        "\tdriver=name\tuser supplied driver name, use with extreme care\n"
        "\tdriveropts=opt\ta comma separated list of driver specific options\n"
        "\t-setdropts\tset driver specific options and exit\n"
        "\t-checkdrive\tcheck if a driver for the drive is present\n"
        "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
        "\t-inq\t\tdo an inquiry for the drive and exit\n"
        "\t-scanbus\tscan the SCSI " +
        std::string(flavour == Flavour::Wodim ? "and IDE buses" : "bus") +
        " and exit\n"
        "\t-reset\t\treset the SCSI bus with the cdrecorder (if possible)\n"
        "\t-abort\t\tsend an abort sequence to the drive (may help if hung)\n"
        "\t-overburn\tallow to write more than the official size of a medium\n"
        "\t-ignsize\tignore the known size of a medium (may cause problems)\n"
        "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
        "\tspeed=#\t\tset speed of drive\n"
        "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
        "\t-format\t\tformat a CD-RW/DVD-RW/DVD+RW disc\n" +
        std::string(flavour == Flavour::Wodim
                        ? "\tformattype=#\tselect the format method for DVD+RW disc\n"
                        : "") +
        "\tfs=#\t\tSet fifo size to # (0 to disable, default is 4 MB)\n"
        "\tts=#\t\tset maximum transfer size for a single SCSI command\n"
        "\t-load\t\tload the disk and exit (works only with tray loader)\n"
        "\t-lock\t\tload and lock the disk and exit (works only with tray loader)\n"
        "\t-eject\t\teject the disk after doing the work\n"
        "\t-dummy\t\tdo everything with laser turned off\n"
        "\t-msinfo\t\tretrieve multi-session info for " +
        (flavour == Flavour::Wodim ? "genisoimage" : "mkisofs") + "\n" +
        "\t-msifile=path\trun -msinfo and copy output to file\n"
        "\t-toc\t\tretrieve and print TOC/PMA data\n"
        "\t-atip\t\tretrieve and print ATIP data\n"
        "\t-multi\t\tgenerate a TOC that allows multi session\n"
        "\t\t\tIn this case default track type is CD-ROM XA mode 2 form 1 - 2048 bytes\n"
        "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)\n"
        "\t-nofix\t\tdo not fixate disk after writing tracks\n"
        "\t-waiti\t\twait until input is available before opening SCSI\n"
        "\t-immed\t\tTry to use the SCSI IMMED flag with certain long lasting commands\n"
        "\t-force\t\tforce to continue on some errors to allow blanking bad disks\n"
        "\t-tao\t\tWrite disk in TAO mode.\n"
        "\t-dao\t\tWrite disk in SAO mode.\n"
        "\t-sao\t\tWrite disk in SAO mode.\n"
        "\t-raw\t\tWrite disk in RAW mode.\n"
        "\t-raw96r\t\tWrite disk in RAW/RAW96R mode.\n"
        "\t-raw96p\t\tWrite disk in RAW/RAW96P mode.\n"
        "\t-raw16\t\tWrite disk in RAW/RAW16 mode.\n"
        "\t-clone\t\tWrite disk in clone write mode.\n"
        "\ttsize=#\t\tLength of valid data in next track\n"
        "\tpadsize=#\tAmount of padding for next track\n"
        "\tpregap=#\tAmount of pre-gap sectors before next track\n"
        "\tdefpregap=#\tAmount of pre-gap sectors for all but track #1\n"
        "\tmcn=text\tSet the media catalog number for this CD to 'text'\n"
        "\tisrc=text\tSet the ISRC number for the next track to 'text'\n"
        "\tindex=list\tSet the index list for the next track to 'list'\n"
        "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files\n"
        "\ttextfile=name\tSet the file with CD-Text data to 'name'\n"
        "\tcuefile=name\tSet the file with CDRWIN CUE data to 'name'\n"
        "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
        "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
        "\t-mode2\t\tSubsequent tracks are CD-ROM data mode 2 - 2336 bytes\n"
        "\t-xa\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2048 bytes\n"
        "\t-xa1\t\tSubsequent tracks are CD-ROM XA mode 2 form 1 - 2056 bytes\n"
        "\t-xa2\t\tSubsequent tracks are CD-ROM XA mode 2 form 2 - 2324 bytes\n"
        "\t-xamix\t\tSubsequent tracks are CD-ROM XA mode 2 form 1/2 - 2332 bytes\n"
        "\t-cdi\t\tSubsequent tracks are CDI tracks\n"
        "\t-isosize\tUse iso9660 file system size for next data track\n"
        "\t-preemp\t\tAudio tracks are mastered with 50/15 microseconds preemphasis\n"
        "\t-nopreemp\tAudio tracks are mastered with no preemphasis (default)\n"
        "\t-copy\t\tAudio tracks have unlimited copy permission\n"
        "\t-nocopy\t\tAudio tracks may only be copied once for personal use (default)\n"
        "\t-scms\t\tAudio tracks will not have any copy permission at all\n"
        "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
        "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
        "\t-nopad\t\tDo not pad data tracks (default)\n"
        "\t-shorttrack\tSubsequent tracks may be non Red Book < 4 seconds if in SAO or RAW mode\n"
        "\t-noshorttrack\tSubsequent tracks must be >= 4 seconds\n"
        "\t-swab\t\tAudio data source is byte-swapped (little-endian/Intel)\n"
        "The type of the first track is used for the toc type.\n"
        "Currently only form 1 tracks are supported.\n");
}

// Needs no drive: run calls it for blank=help before a device is looked up. The exit code is
// chosen there, 0 for wodim and 255 for cdrecord.
void CdrecordTool::printBlankUsage() const {
    Console::err(
        "Blanking options:\n"
        "\tall\t\tblank the entire disk\n"
        "\tdisc\t\tblank the entire disk\n"
        "\tdisk\t\tblank the entire disk\n"
        "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
        "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
        "\ttrack\t\tblank a track\n"
        "\tunreserve\tunreserve a track\n"
        "\ttrtail\t\tblank a track tail\n"
        "\tunclose\t\tunclose last session\n"
        "\tsession\t\tblank last session\n");
}

// --- the drive's identity ----------------------------------------------------

void CdrecordTool::printScsiDevice(const DriveState& drive) const {
    int bus, target, lun;
    drive.scsiAddress(bus, target, lun);
    // Shows the address stored with the drive, not the dev= text the user typed;
    // printWodimTransport does the opposite when a device was given.
    std::string text = strf("scsidev: '%s'\n", drive.devArg.c_str());
    if (drive.isAtapi()) {
        text += strf("devname: 'ATAPI'\nscsibus: %d target: %d lun: %d\n", bus, target, lun);
        text +=
            "Warning: Using ATA Packet interface.\n"
            "Warning: The related Linux kernel interface code seems to be unmaintained.\n"
            "Warning: There is absolutely NO DMA, operations thus are slow.\n";
    } else {
        text += strf("scsibus: %d target: %d lun: %d\n", bus, target, lun);
    }
    text += "Linux sg driver version: 3.5.34\n";
    if (flavour == Flavour::Wodim)
        text += "Wodim version: 1.1.11\n";
    else
        text += "Using libscg version 'schily-0.8'.\n";
    Console::out(text);
}

void CdrecordTool::printInquiry(const DriveState& drive) const {
    // The first match wins, from the most capable class down. The DVD tests come before the CD
    // ones, so a drive that reads DVDs but writes only CD-RW is announced as a DVD-ROM and not as
    // a CD-RW drive.
    std::string kind;
    if (drive.canWrite("DVD-RAM"))
        kind = "Generic mmc2 DVD-R/DVD-RW/DVD-RAM.";
    else if (drive.readsDvd())
        kind = drive.canWrite("DVD-R") || drive.canWrite("DVD+R") ? "Generic mmc2 DVD-R/DVD-RW."
                                                                  : "Generic mmc2 DVD-ROM.";
    else
        kind = drive.canWrite("CD-RW")  ? "Generic mmc CD-RW."
               : drive.canWrite("CD-R") ? "Generic mmc CD-R."
                                        : "Generic mmc CD-ROM.";
    // Vendor, model and revision are brought to 8, 16 and 4 characters, the widths these fields
    // have in SCSI inquiry data. The label in front of the model is spelled differently by the two
    // flavours, and a program reading the output has to know both.
    Console::out(strf(
        "Device type    : Removable CD-ROM\n"
        "Version        : 5\n"
        "Response Format: 2\n"
        "Capabilities   : \n"
        "Vendor_info    : '%s'\n"
        "%s : '%s'\n"
        "Revision       : '%s'\n"
        "Device seems to be: %s\n",
        fixedWidth(drive.vendor, 8).c_str(),
        flavour == Flavour::Wodim ? "Identification" : "Identifikation",
        fixedWidth(drive.model, 16).c_str(), fixedWidth(drive.revision, 4).c_str(), kind.c_str()));
}

// The order of the tests decides the answer. The no-medium fault comes first, so it hides even a
// disc that is loaded and ready. An open tray is tested before the medium, because a drive can
// hold a disc and still have its tray out.
CdrecordTool::Unit CdrecordTool::unitState(const DriveState& drive) const {
    if (noMediumOnce)
        return Unit::NoMedium;
    if (drive.trayOpen)
        return Unit::NoMediumTrayOpen;
    if (!drive.hasMedium())
        return Unit::NoMediumTrayClosed;
    // Ready is reached by the clock alone: once readyAtMs has passed, the same stored state gives
    // another answer. The fault flag holds the state back until loadForWork clears it.
    if (becomingReadyOnce || SimClock::nowMs() < drive.readyAtMs)
        return Unit::BecomingReady;
    return Unit::Ready;
}

// Asks for the state once and prints the command with the outcome unitState gives. It changes
// nothing in the drive, so an open tray shows here as open, although a later step of the same run
// may close it.
void CdrecordTool::printScsiTrace(const DriveState& drive) const {
    int bus, target, lun;
    drive.scsiAddress(bus, target, lun);
    const std::vector<int> tur = {0x00, 0, 0, 0, 0, 0};
    scsi.trace("test unit ready", tur, bus, target, lun);
    // The three sense numbers are key, code and qualifier. Key 2 is "not ready"; code 0x3A is
    // "medium not present", with the qualifier telling tray closed (1), tray open (2) or neither
    // (0); 0x04 with 1 is "becoming ready".
    switch (unitState(drive)) {
        case Unit::Ready:
            scsi.finished();
            break;
        case Unit::NoMediumTrayClosed:
            scsi.failure("test unit ready", tur, {2, 0x3A, 0x01});
            break;
        case Unit::NoMediumTrayOpen:
            scsi.failure("test unit ready", tur, {2, 0x3A, 0x02});
            break;
        case Unit::BecomingReady:
            scsi.failure("test unit ready", tur, {2, 0x04, 0x01});
            break;
        case Unit::NoMedium:
            scsi.failure("test unit ready", tur, {2, 0x3A, 0x00});
            break;
    }
    scsi.trace("inquiry", {0x12, 0, 0, 0, 0x24, 0}, bus, target, lun);
    scsi.finished();
    // The medium type byte of the mode parameter header: 0x70 door closed
    // and no disc, 0x71 door open; with a disc, the disc's type code.
    int mediumCode = 0x70;
    // The tray comes first here too, so a disc lying in an open tray is not reported by its type.
    if (drive.trayOpen)
        mediumCode = 0x71;
    else if (drive.hasMedium())
        mediumCode = drive.isDvd() ? 0x40 : drive.isErasable() ? 0x20 : 0x10;
    scsi.trace("mode sense g1", {0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 0x3C, 0}, bus, target, lun);
    scsi.finished();
    // Only the third byte follows the drive; the rest is the same text for any drive and does not
    // reflect the speeds that printCapabilities shows.
    Console::err(
        strf("Mode Sense Data 00 3A %02X 00 00 00 00 00 2A 32 3F 37 F1 77 29 23 1B 90 01 00 "
             "08 00 1B 90 00 00 1B 90\n",
             mediumCode));
}

// The choice follows isDvd(), which printScsiTrace uses for the type of the loaded disc, and not
// what the drive can write. The same DVD writer can therefore show either driver, depending on the
// disc.
void CdrecordTool::printDriver(const DriveState& drive) const {
    if (drive.isDvd()) {
        Console::out("Using generic SCSI-3/mmc DVD-R(W) driver (mmc_mdvd).\n");
        // The blank before the line end is part of the output and is printed with or without
        // BURNFREE.
        Console::out(std::string("Driver flags   : SWABAUDIO") +
                     (drive.burnfree ? " BURNFREE" : "") + " \n");
        Console::out("Supported modes: PACKET SAO\n");
    } else {
        Console::out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
        Console::out(std::string("Driver flags   : MMC-3 SWABAUDIO") +
                     (drive.burnfree ? " BURNFREE" : "") + " \n");
        Console::out(
            "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
    }
}

// Builds the list from a fixed table. Entries with a medium name are listed when the drive can
// write that medium; entries with a null name stand for reading and have their own rule below.
void CdrecordTool::printProfiles(const DriveState& drive) const {
    struct Profile {
        int code;
        const char* name;
        const char* medium;
    };
    static const Profile profiles[] = {
        {0x2B, "DVD+R/DL", "DVD+R DL"},
        {0x1B, "DVD+R", "DVD+R"},
        {0x1A, "DVD+RW", "DVD+RW"},
        {0x14, "DVD-RW sequential recording", "DVD-RW"},
        {0x13, "DVD-RW restricted overwrite", "DVD-RW"},
        {0x12, "DVD-RAM", "DVD-RAM"},
        {0x11, "DVD-R sequential recording", "DVD-R"},
        {0x10, "DVD-ROM", nullptr},
        {0x0A, "CD-RW", "CD-RW"},
        {0x09, "CD-R", "CD-R"},
        {0x08, "CD-ROM", nullptr},
        {0x02, "Removable disk", nullptr},
    };
    int current = 0;
    // With no disc type the current profile stays 0. DVD-RW is the one medium with two profiles: a
    // formatted disc counts as 0x13, restricted overwrite, while an unformatted one takes the
    // profile of its type.
    if (const MediumType* t = drive.type())
        current = drive.medium == "DVD-RW" && drive.formatted ? 0x13 : t->profile;
    // The name stays empty for a code that is not in the table, so an empty drive prints "Current:
    // 0x0000 ()" with wodim.
    std::string currentName;
    for (const Profile& p : profiles)
        if (p.code == current)
            currentName = p.name;
    std::string text = flavour == Flavour::Wodim
                           ? strf("Current: 0x%04X (%s)\n", current, currentName.c_str())
                           : strf("Current: 0x%04X\n", current);
    for (const Profile& p : profiles) {
        // Of the entries without a medium, 0x10 needs a drive that reads DVDs; 0x08 and 0x02 are
        // listed for every drive.
        bool known = p.medium ? drive.canWrite(p.medium) : (p.code != 0x10 || drive.readsDvd());
        if (!known)
            continue;
        if (flavour == Flavour::Wodim)
            text += strf("Profile: 0x%04X (%s)%s\n", p.code, p.name,
                         p.code == current ? " (current)" : " ");
        else
            text += strf("Profile: 0x%04X%s\n", p.code, p.code == current ? " (current)" : " ");
    }
    Console::out(text);
}

void CdrecordTool::printAtip(const DriveState& drive) const {
    const MediumType* t = drive.type();
    // No disc gives no output at all, while a DVD gives a hint in place of the ATIP data, which
    // exists on recordable CDs alone.
    if (!t || t->dvd) {
        if (t)
            Console::out(
                "HINT: use dvd+rw-mediainfo from dvd+rw-tools for information extraction.\n");
        return;
    }
    if (!t->recordable)
        return;  // a pressed disc has no ATIP
    std::string text = "ATIP info from disk:\n";
    if (t->erasable) {
        text +=
            "  Indicated writing power: 2\n"
            "  Reference speed: 6\n"
            "  Is not unrestricted\n"
            "  Is erasable\n"
            "  Disk sub type: High speed Rewritable (CAV) media (1)\n";
        // The time in brackets is what atipMsf gives for -11077; change one and the other has to
        // follow.
        text += "  ATIP start of lead in:  -11077 (97:34/23)\n";
        // The capacity is a block count and goes through atipMsf for the time: 359850 blocks plus
        // 150 are 360000 frames, printed as 80:00/00.
        text += strf("  ATIP start of lead out: %lld (%s)\n",
                     static_cast<long long>(drive.capacity), atipMsf(drive.capacity).c_str());
        text +=
            "  1T speed low:  4 1T speed high: 10\n"
            "  2T speed low:  2 2T speed high: 10\n"
            "  power mult factor: 2 6\n"
            "  recommended erase/write power: 5\n"
            "  A1 values: 24 2C DC\n"
            "  A2 values: 14 A4 4A\n"
            "Disk type:    Phase change\n";
    } else {
        text +=
            "  Indicated writing power: 5\n"
            "  Is not unrestricted\n"
            "  Is not erasable\n"
            "  Disk sub type: Medium Type A, high Beta category (A+) (3)\n";
        // Here too number and time belong together: -11634 is 97:26/66.
        text += "  ATIP start of lead in:  -11634 (97:26/66)\n";
        text += strf("  ATIP start of lead out: %lld (%s)\n",
                     static_cast<long long>(drive.capacity), atipMsf(drive.capacity).c_str());
        text += "Disk type:    Short strategy type (Phthalocyanine or similar)\n";
    }
    text += strf("Manuf. index: %d\nManufacturer: %s\n", t->manufacturerIndex, t->manufacturer);
    Console::out(text);
}

void CdrecordTool::printCapabilities(const DriveState& drive) const {
    // Forms the "Does" and "Does not" lines in one place; the caller passes the words after them.
    auto does = [](bool yes, const char* what) {
        return strf("  Does %s%s\n", yes ? "" : "not ", what);
    };
    bool dvd = drive.readsDvd();
    const bool wodim = flavour == Flavour::Wodim;
    std::string text = wodim ? "\nDrive capabilities, per MMC-3 page 2A:\n\n"
                             : "\nDrive capabilities, per MMC page 2A:\n\n";
    text += does(true, "read CD-R media");
    text += does(drive.canWrite("CD-R"), "write CD-R media");
    text += does(true, "read CD-RW media");
    text += does(drive.canWrite("CD-RW"), "write CD-RW media");
    text += does(dvd, "read DVD-ROM media");
    text += does(dvd, "read DVD-R media");
    text += does(drive.canWrite("DVD-R"), "write DVD-R media");
    // A drive that reads DVDs is said to read DVD-RAM too, even when it cannot write it.
    text += does(drive.canWrite("DVD-RAM") || dvd, "read DVD-RAM media");
    text += does(drive.canWrite("DVD-RAM"), "write DVD-RAM media");
    text += does(true, "support test writing");
    text += "\n";
    text +=
        "  Does read Mode 2 Form 1 blocks\n"
        "  Does read Mode 2 Form 2 blocks\n"
        "  Does read digital audio blocks\n"
        "  Does restart non-streamed digital audio reads accurately\n";
    text += does(drive.burnfree, "support Buffer-Underrun-Free recording");
    text +=
        "  Does read multi-session CDs\n"
        "  Does read fixed-packet CD media using Method 2\n"
        "  Does not read CD bar code\n";
    text += wodim ? "  Does not read R-W subcode information\n"
                  : "  Does read R-W subcode information\n"
                    "  Does not return R-W subcode de-interleaved and error-corrected\n";
    text +=
        "  Does read raw P-W subcode data from lead in\n"
        "  Does return CD media catalog number\n"
        "  Does return CD ISRC information\n"
        "  Does support C2 error pointers\n"
        "  Does not deliver composite A/V data\n"
        "\n"
        "  Does play audio CDs\n"
        "  Number of volume control levels: 256\n"
        "  Does support individual volume control setting for each channel\n"
        "  Does support independent mute setting for each channel\n"
        "  Does not support digital output on port 1\n"
        "  Does not support digital output on port 2\n"
        "\n"
        "  Loading mechanism type: tray\n"
        "  Does support ejection of CD via START/STOP command\n"
        "  Does not lock media on power up via prevent jumper\n"
        "  Does allow media to be locked in the drive via PREVENT/ALLOW command\n"
        "  Is not currently in a media-locked state\n"
        "  Does not support changing side of disk\n"
        "  Does not have load-empty-slot-in-changer feature\n"
        "  Does not support Individual Disk Present feature\n"
        "\n";
    // The drive reports kB/s; cdrecord derives both factors from them
    // (CD 1x = 176 kB/s, DVD 1x = 1385 kB/s).
    bool writesDvd = false;
    // One writable medium whose name begins with "DVD" is enough to have the write speed given on
    // the DVD scale.
    for (const std::string& m : drive.writes)
        writesDvd = writesDvd || startsWith(m, "DVD");
    // The read speed is the faster of the two scales. With CD 48x and DVD 16x this compares 8448
    // with 22160 kB/s and takes 22160. The write speed makes no such comparison: it follows the
    // DVD speed as soon as the drive writes DVDs.
    int readKb = dvd ? std::max(drive.cdSpeed * 176, drive.dvdSpeed * 1385) : drive.cdSpeed * 176;
    int writeKb = writesDvd ? drive.dvdSpeed * 1385 : drive.cdSpeed * 176;
    // Both factors come from the same rate by whole-number division, so 22160 kB/s reads as CD
    // 125x and DVD 16x. A CD drive of 52x has 9152 kB/s and shows DVD 6x, although it handles no
    // DVD.
    auto factors = [](int kb) { return strf("(CD %3dx, DVD %2dx)", kb / 176, kb / 1385); };
    text += strf("  Maximum read  speed: %5d kB/s %s\n", readKb, factors(readKb).c_str());
    text += strf("  Current read  speed: %5d kB/s %s\n", readKb, factors(readKb).c_str());
    text += strf("  Maximum write speed: %5d kB/s %s\n", writeKb, factors(writeKb).c_str());
    text += strf("  Current write speed: %5d kB/s %s\n", writeKb, factors(writeKb).c_str());
    if (wodim)
        text += "  Rotational control selected: CLV/PCAV\n";
    text += "  Buffer size in KB: 2048\n";
    if (wodim) {
        // The four write speeds are percentages of the maximum: 22160 kB/s at 75 percent gives
        // 16620 kB/s, shown as CD 94x and DVD 12x. The number of entries has to match both the
        // loop below and the count printed before it.
        static const int kSteps[] = {100, 75, 50, 30};
        text += "  Copy management revision supported: 1\n";
        text += "  Number of supported write speeds: 4\n";
        for (int i = 0; i < 4; ++i) {
            int kb = writeKb * kSteps[i] / 100;
            text += strf("  Write speed # %d: %5d kB/s CLV/PCAV %s\n", i, kb, factors(kb).c_str());
        }
        if (drive.canWrite("CD-RW"))
            text +=
                "\nSupported CD-RW media types according to MMC-4 feature 0x37:\n"
                "  Does write multi speed       CD-RW media\n"
                "  Does write high  speed       CD-RW media\n"
                "  Does write ultra high speed  CD-RW media\n"
                "  Does write ultra high speed+ CD-RW media\n";
    }
    Console::out(text);
}

// To be called when unitState is not Ready, as run does after its check; a ready drive would be
// reported as closed and empty. The same error line ends the output in every case, and the sense
// data before it tells the cases apart.
void CdrecordTool::printNoMedium(const DriveState& drive) const {
    Unit unit = unitState(drive);
    Sense sense{2, 0x3A, unit == Unit::NoMediumTrayOpen ? 0x02 : 0x01};
    if (unit == Unit::BecomingReady)
        sense = {2, 0x04, 0x01};
    else if (unit == Unit::NoMedium)
        sense = {2, 0x3A, 0x00};  // what most drives answer, whatever the tray does
    scsi.failure("test unit ready", {0x00, 0, 0, 0, 0, 0}, sense);
    errorLine("No disk / Wrong disk!");
}

// A speed of 16 becomes " 16.0" for wodim, padded to five characters, and "16" for cdrecord.
std::string CdrecordTool::speedText(int speed) const {
    return flavour == Flavour::Wodim ? strf("%5.1f", static_cast<double>(speed))
                                     : std::to_string(speed);
}

// --- runs ------------------------------------------------------------------

int CdrecordTool::scanbus(const Options& options) const {
    // The two kinds of drive are not mixed in one listing: a device beginning with ATAPI lists the
    // ATAPI drives, anything else, including no device, lists the others. A drive with a negative
    // bus number has no address to show and is left out.
    bool atapi = startsWith(options.dev, "ATAPI");
    std::vector<DriveState> drives;
    for (const std::string& name : store.names()) {
        DriveState d = store.load(name);
        int bus, target, lun;
        d.scsiAddress(bus, target, lun);
        if (bus >= 0 && d.isAtapi() == atapi)
            drives.push_back(d);
    }
    // With no drive to list, wodim fails as if the device could not be opened. cdrecord goes on,
    // prints its header without any bus and returns 0.
    if (flavour == Flavour::Wodim && drives.empty())
        return openFailure("No such file or directory");
    printBanner();
    std::string text;
    if (flavour == Flavour::Wodim) {
        // wodim -scanbus lists the buses and nothing else
    } else if (atapi)
        text +=
            "scsidev: 'ATAPI'\ndevname: 'ATAPI'\nscsibus: -1 target: -1 lun: -1\n"
            "Warning: Using ATA Packet interface.\n"
            "Warning: The related Linux kernel interface code seems to be unmaintained.\n"
            "Warning: There is absolutely NO DMA, operations thus are slow.\n";
    if (flavour == Flavour::Cdrecord)
        text += "Linux sg driver version: 3.5.34\nUsing libscg version 'schily-0.8'.\n";
    // Collects each bus once and sorts the numbers, so the listing does not depend on the order of
    // names in the store.
    std::vector<int> buses;
    for (const DriveState& d : drives) {
        int bus, target, lun;
        d.scsiAddress(bus, target, lun);
        if (std::find(buses.begin(), buses.end(), bus) == buses.end())
            buses.push_back(bus);
    }
    std::sort(buses.begin(), buses.end());
    for (int bus : buses) {
        text += strf("scsibus%d:\n", bus);
        // Eight targets are printed per bus, filled or not, and an empty one shows a star. Just
        // unit 0 of a target is matched, so a drive on another unit does not appear here.
        for (int target = 0; target < 8; ++target) {
            // Points into drives, which is not changed after it was filled, so the pointer stays
            // valid while the row is printed.
            const DriveState* found = nullptr;
            for (const DriveState& d : drives) {
                int b, t, l;
                d.scsiAddress(b, t, l);
                if (b == bus && t == target && l == 0)
                    found = &d;
            }
            // The number before the bracket is bus * 100 + target: bus 1, target 2 gives "1,2,0"
            // and 102.
            text += strf("\t%d,%d,0\t%3d) ", bus, target, bus * 100 + target);
            if (found)
                text += strf(
                    "'%s' '%s' '%s' Removable CD-ROM\n", fixedWidth(found->vendor, 8).c_str(),
                    fixedWidth(found->model, 16).c_str(), fixedWidth(found->revision, 4).c_str());
            else
                text += "*\n";
        }
    }
    Console::out(text);
    return 0;
}

// Puts the chosen drive's name into name and returns 0, or returns the exit status after the error
// has been printed. On most failures name is left as it was, so callers must test the status
// first.
int CdrecordTool::selectDrive(const Options& options, std::string& name) const {
    // Without dev= the first drive in the store is used. This path returns before the busy fault
    // is looked at, so that fault applies to a named device.
    if (options.dev.empty()) {
        std::vector<std::string> names = store.names();
        if (names.empty())
            return openFailure("No such file or directory");
        name = names.front();
        if (flavour == Flavour::Wodim) {
            Console::err("Device was not specified. Trying to find an appropriate drive...\n");
            Console::err("Detected CD-R drive: " + store.load(name).node + "\n");
        } else {
            Console::out("No target specified, trying to find one...\n");
            Console::out("Using dev=" + store.load(name).devArg + ".\n");
        }
        return 0;
    }
    std::optional<std::string> found = store.findByDevice(options.dev);
    if (!found)
        return openFailure("No such file or directory");
    name = *found;
    bool busy = false;
    // The fault is taken inside update, so what takeFault changes reaches the stored drive and not
    // a loaded copy.
    store.update(name, [&](DriveState& d) { busy = d.takeFault("busy").has_value(); });
    if (busy) {
        // Someone else holds the device (a mounted disc, another burner).
        const std::string node = store.load(name).node;
        if (flavour == Flavour::Wodim) {
            // The fault is not tested again between the tries: wodim prints four retries, waits
            // one second of the simulated clock after each and then gives up. cdrecord reports the
            // failure at once.
            for (int i = 0; i < 4; ++i) {
                Console::err("Error trying to open " + node +
                             " exclusively (Device or resource busy)... retrying in 1 second.\n");
                clock.wait(1);
            }
            Console::err("Error trying to open " + node +
                         " exclusively (Device or resource busy)... giving up.\n");
        }
        return openFailure("Device or resource busy");
    }
    return 0;
}

// Returns the exit status 255 so that callers can print and leave in one statement. For wodim just
// the first line goes through errorLine; the hints below it carry no program name.
int CdrecordTool::openFailure(const std::string& reason) const {
    if (flavour == Flavour::Wodim) {
        errorLine(reason + ". ");
        Console::err(
            "Cannot open SCSI driver!\n"
            "For possible targets try 'wodim --devices' or 'wodim -scanbus'.\n"
            "For possible transport specifiers try 'wodim dev=help'.\n"
            "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n"
            "the wodim documentation.\n");
    } else {
        errorLine(reason + ". Cannot open SCSI driver.");
        errorLine("For possible targets try 'cdrecord -scanbus'.");
        errorLine("For possible transport specifiers try 'cdrecord dev=help'.");
    }
    return 255;
}

// Looks at the text the user typed, before any drive is chosen, so the warning appears even when
// the device turns out not to exist. An empty device matches neither case.
void CdrecordTool::printDeviceWarnings(const std::string& dev) const {
    if (flavour != Flavour::Wodim)
        return;
    if (startsWith(dev, "ATAPI"))
        Console::err(
            "WARNING: the ATAPI: method is considered deprecated on modern kernels!\n"
            "Mapping device specification to ATA: method now.\n"
            "To force the old ATAPI: method, replace ATAPI: with OLDATAPI:\n");
    else if (pseudoScsiAddress(dev))
        Console::err(
            "WARNING: the deprecated pseudo SCSI syntax found as device specification.\n"
            "Support for that may cease in the future versions of wodim. For now,\n"
            "the device will be mapped to a block device file where possible.\n"
            "Run \"wodim --devices\" for details.\n");
}

void CdrecordTool::printWodimTransport(const std::string& dev) const {
    int bus, target, lun;
    char end;
    std::string text = strf("scsidev: '%s'\n", dev.c_str());
    // An address of three numbers is echoed as bus, target and unit. For a path such as /dev/sr0
    // the path is printed and -2 fills the three places. The whole text goes to standard error,
    // while printScsiDevice writes to standard output.
    if (sscanf(dev.c_str(), "%d,%d,%d%c", &bus, &target, &lun, &end) == 3)
        text += strf("scsibus: %d target: %d lun: %d\n", bus, target, lun);
    else
        text += strf("devname: '%s'\nscsibus: -2 target: -2 lun: -2\n", dev.c_str());
    text +=
        "Linux sg driver version: 3.5.27\n"
        "Wodim version: 1.1.11\n"
        "SCSI buffer size: 64512\n";
    Console::err(text);
}

// Brings the drive into the state in which a command can work on the disc: closes the tray, waits
// until the disc is ready and returns the state as it is then. Callers have to replace their
// earlier copy with the result.
DriveState CdrecordTool::loadForWork(const std::string& name) {
    DriveState drive = store.update(name, [this](DriveState& d) {
        // noteTrayClosed is called just for a tray that was really open, and before settle, which
        // then works on the closed tray.
        if (d.trayOpen) {
            d.trayOpen = false;
            store.noteTrayClosed(d);
        }
        store.settle(d);
    });
    // cdrecord waits for a freshly loaded disc to become ready.
    becomingReadyOnce = false;
    // The wait is in real time and not on the simulated clock, because readyAtMs is compared with
    // SimClock::nowMs(). 1500 ms left make a sleep of 1500000 microseconds; zero or less means no
    // wait.
    int64_t wait = drive.readyAtMs - SimClock::nowMs();
    if (wait > 0)
        usleep(static_cast<useconds_t>(wait * 1000));
    // Loaded afresh, since the stored drive may have changed during the wait.
    return store.load(name);
}

int CdrecordTool::toc(const DriveState& drive) const {
    // A disc without tracks has no TOC, and neither has one whose only session is still open. The
    // sense data says illegal request, invalid field in the command. With two or more sessions an
    // open last one is left out further down instead.
    if (drive.tracks.empty() || (drive.unfixated && drive.sessionCount() == 1)) {
        scsi.failure("read toc", {0x43, 0, 0, 0, 0, 0, 0, 0, 0x04, 0}, {5, 0x24, 0x00});
        errorLine("Cannot read TOC header");
        return 255;
    }
    // The control value for data tracks, 7 on a DVD and 4 on a CD; audio tracks print 0 in its
    // place.
    int control = drive.isDvd() ? 7 : 4;
    // The TOC holds the fixated sessions only.
    std::vector<Track> listed;
    for (const Track& t : drive.tracks)
        if (!drive.unfixated || t.session < drive.sessionCount())
            listed.push_back(t);
    std::string text = strf("first: 1 last %zu\n", listed.size());
    // Tracks are numbered by their place in the list, starting at 1. The number in brackets is
    // four times the address: a start of 1000 shows 4000. The mode is 0 for audio, 2 for mode 2
    // data and 1 otherwise.
    for (size_t i = 0; i < listed.size(); ++i) {
        const Track& t = listed[i];
        text += strf("track:%4zu lba: %9lld (%9lld) %s adr: 1 control: %d mode: %d\n", i + 1,
                     static_cast<long long>(t.start), static_cast<long long>(t.start * 4),
                     msf(t.start).c_str(), t.audio ? 0 : control,
                     t.audio   ? 0
                     : t.mode2 ? 2
                               : 1);
    }
    // The lead-out begins where the last listed track ends. This needs at least one entry in
    // listed, which is why a disc with nothing but an open session was turned away above.
    int64_t end = listed.back().start + listed.back().length;
    text += strf("track:lout lba: %9lld (%9lld) %s adr: 1 control: %d mode: -1\n",
                 static_cast<long long>(end), static_cast<long long>(end * 4), msf(end).c_str(),
                 listed.back().audio ? 0 : control);
    Console::out(text);
    return 0;
}

// Prints the start of the last session and the next writable address as "start,next", the pair
// needed to make the image of a further session. The refusals come first, so no half answer
// reaches standard output.
int CdrecordTool::msinfo(const DriveState& drive) const {
    if (!drive.hasMedium() || unitState(drive) != Unit::Ready) {
        errorLine("No disk / Wrong disk!");
        return 255;
    }
    if (drive.tracks.empty() || (drive.unfixated && drive.sessionCount() == 1)) {
        errorLine("Cannot read session offset");
        return 255;
    }
    if (drive.unfixated) {
        // The open session has no TOC yet: the last fixated one counts.
        DriveState fixated = drive;
        // Works on a copy from which the tracks of the open session are removed, so both figures
        // are computed as if that session had not been begun. The stored drive is not touched.
        fixated.unfixated = false;
        int last = drive.sessionCount();
        fixated.tracks.erase(std::remove_if(fixated.tracks.begin(), fixated.tracks.end(),
                                            [last](const Track& t) { return t.session == last; }),
                             fixated.tracks.end());
        Console::out(strf("%lld,%lld\n", static_cast<long long>(fixated.lastSessionStart()),
                          static_cast<long long>(fixated.nextWritable())));
        return 0;
    }
    // Asked when the last session is fixated; with an open session the branch above has already
    // answered.
    if (refusesClosedDisc(drive))
        return 255;
    Console::out(strf("%lld,%lld\n", static_cast<long long>(drive.lastSessionStart()),
                      static_cast<long long>(drive.nextWritable())));
    return 0;
}

void CdrecordTool::noSuchDeviceFlood() const {
    for (int i = 0; i < 14; ++i)
        errorLine("No such device or address. Cannot send SCSI cmd via ioctl");
}

// Returns the exit status. The tests below run from requests that need no drive to those that
// change a disc, and the first one that matches ends the run, so moving one changes which option
// wins when several are given.
int CdrecordTool::run(const std::vector<std::string>& args) {
    Options options = parse(args);
    // Comes before the bad option check: -version together with an unknown option prints the
    // version and returns 0. -help does not have this privilege and loses to a bad option.
    if (options.version) {
        printVersion();
        return 0;
    }
    if (!options.badOption.empty()) {
        errorLine("Bad Option: " + options.badOption + ".");
        printUsage();
        return 255;
    }
    if (options.help) {
        printUsage();
        return 0;
    }
    if (options.blank == "help") {
        printBlankUsage();
        return flavour == Flavour::Wodim ? 0 : 255;
    }
    printDeviceWarnings(options.dev);
    if (options.scanbus)
        return scanbus(options);

    std::string name;
    if (int status = selectDrive(options, name))
        return status;

    // With -msinfo and no -v, the banner, the device lines and the inquiry are left out, so they
    // do not mix with the two numbers that msinfo prints.
    bool quiet = options.msinfo && options.verbose == 0;
    bool hang = false, noSuchDevice = false;
    // Blanking counts as writing too. It decides how often the no-such-device line is printed and
    // keeps -eject from being taken as a command of its own.
    bool writing = !options.tracks.empty() || !options.blank.empty();
    // This just announces the default; options.mode stays empty here. cdrecord also waits five
    // seconds of the simulated clock, which wodim does not.
    if (!options.tracks.empty() && options.mode.empty()) {
        errorLine("No write mode specified.");
        // The two flavours spell this line differently. It is output that others may compare, so
        // the spelling should stay.
        errorLine(flavour == Flavour::Wodim ? "Assuming -tao mode." : "Asuming -tao mode.");
        errorLine(std::string("Future versions of ") +
                  (flavour == Flavour::Wodim ? "wodim" : "cdrecord") +
                  " may have different drive dependent defaults.");
        if (flavour == Flavour::Cdrecord) {
            errorLine("Continuing in 5 seconds...");
            clock.wait(5);
        }
    }
    // Takes the pending faults in one update, after settle has brought the drive up to date, since
    // the becoming-ready fault depends on whether a disc is present.
    store.update(name, [&](DriveState& d) {
        store.settle(d);
        hang = d.takeFault("hang").has_value();
        noSuchDevice = d.takeFault("no-such-device").has_value();
        // The fault is taken before hasMedium() is asked, so it is used up even in an empty drive,
        // where it has no effect.
        becomingReadyOnce = d.takeFault("becoming-ready").has_value() && d.hasMedium();
        noMediumOnce = d.takeFault("no-medium").has_value();
    });
    if (!quiet)
        printBanner();
    if (hang) {
        // Printed even when quiet is set, so the output ends with a device line before the hang.
        Console::out(strf("scsidev: '%s'\n", store.load(name).devArg.c_str()));
        StopSignal::hang();
    }
    if (options.waiti) {
        // -waiti: wait for the first input bytes before opening the drive
        pollfd input{0, POLLIN, 0};
        // Waits without a time limit. A signal interrupts poll with EINTR and the wait starts
        // again; another error ends the loop. Closed input wakes it too, so an empty pipe does not
        // block for ever.
        while (poll(&input, 1, -1) < 0 && errno == EINTR) {
        }
    }
    // Loaded after the wait for input, which can be long, so the lines below show the drive as it
    // is now.
    DriveState drive = store.load(name);
    if (!quiet) {
        if (options.verbose)
            Console::out(options.multi ? "TOC Type: 3 = CD-ROM XA mode 2\n"
                                       : "TOC Type: 1 = CD-ROM\n");
        // wodim gives the transport lines with -v alone, while cdrecord prints its device lines on
        // each run that is not quiet.
        if (flavour == Flavour::Wodim) {
            if (options.verbose)
                printWodimTransport(options.dev.empty() ? drive.node : options.dev);
        } else {
            printScsiDevice(drive);
            if (options.verbose)
                Console::out("SCSI buffer size: 64512\natapi: 1\n");
        }
        if (options.verbose && !options.driveropts.empty())
            Console::out("Driveropts: '" + options.driveropts + "'\n");
    }
    // The device vanishes after it was opened, so the transport lines are already out and the
    // inquiry is the first thing to fail.
    if (noSuchDevice) {
        if (writing)
            noSuchDeviceFlood();
        else
            errorLine("No such device or address. Cannot send SCSI cmd via ioctl");
        errorLine("Cannot do inquiry for CD/DVD-Recorder.");
        return 255;
    }
    // Runs before loadForWork, so the trace can show an open tray or a disc that is still becoming
    // ready; afterwards both would be gone.
    if (options.scsiVerbose)
        printScsiTrace(drive);
    if (!quiet)
        printInquiry(drive);
    // The inquiry itself was printed just above, so nothing is left to do. -inq wins over -prcap
    // and the commands that follow.
    if (options.inquiry)
        return 0;
    if (options.prcap) {
        printCapabilities(drive);
        return 0;
    }

    // -eject is a command of its own when there is no -atip, -toc or writing; beside those it
    // belongs after the work. -load is taken in any case and wins when both are given, so the tray
    // ends up closed.
    if (options.load || (options.eject && !options.atip && !options.toc && !writing)) {
        printDriver(drive);
        store.update(name, [&](DriveState& d) {
            if (options.load) {
                // Remembers the old position because noteTrayClosed must follow a real closing;
                // loading a drive that is already closed does not count as one.
                bool wasOpen = d.trayOpen;
                d.trayOpen = false;
                if (wasOpen)
                    store.noteTrayClosed(d);
                store.settle(d);
            } else {
                d.trayOpen = true;
            }
        });
        return 0;
    }

    if (options.msinfo) {
        drive = loadForWork(name);
        return msinfo(drive);
    }
    // Both may be given: the disc is loaded once and the ATIP data comes before the TOC.
    if (options.atip || options.toc) {
        drive = loadForWork(name);
        printDriver(drive);
        // loadForWork has closed the tray, waited and cleared the becoming-ready flag, so what
        // usually remains here is a drive without a disc or the no-medium fault.
        if (unitState(drive) != Unit::Ready) {
            printNoMedium(drive);
            return 255;
        }
        // The status comes from toc alone, and the tray is opened afterwards even when the TOC
        // could not be read. A drive without a disc has returned earlier and stays closed.
        int status = 0;
        if (options.atip)
            printAtip(drive);
        if (options.toc)
            status = toc(drive);
        if (options.eject)
            store.update(name, [](DriveState& d) { d.trayOpen = true; });
        return status;
    }
    // Tested before the tracks: with blank= and tracks on one line, blank is called and gets the
    // full options, tracks included.
    if (!options.blank.empty())
        return blank(options, name);
    // With tracks given, -fix does not lead here and the run goes on to write.
    if (options.fix && options.tracks.empty())
        return fixate(options, name);
    if (!options.tracks.empty())
        return write(options, name);
    // Reached when nothing else was asked for, so -checkdrive beside a track or a blank= has no
    // effect of its own.
    if (options.checkdrive) {
        printDriver(drive);
        return 0;
    }
    // The drive has been identified by now, so a line with just a device prints its identity first
    // and then fails with this message and the usage text.
    errorLine("No tracks specified. Need at least one.");
    printUsage();
    return 255;
}

}  // namespace drivesim
