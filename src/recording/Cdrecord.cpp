#include "recording/Cdrecord.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "protocol/MediumInfo.h"

namespace {

time_t systemClock() {
    return time(nullptr);
}

time_t (*clockNow)() = systemClock;

bool contains(const char* line, const char* text) {
    return strstr(line, text) != nullptr;
}

}  // namespace

void Cdrecord::setClock(time_t (*clock)()) {
    clockNow = clock ? clock : systemClock;
}

Cdrecord::Cdrecord(MediumInfo* medium) : medium(medium) {
    writeStart = estimatedEnd = clockNow();
}

// The tests in the order that decides which one handles a line.
void Cdrecord::parseLine(const char* line) {
    kind = kOther;
    int a, b, c;
    unsigned x, y, z;

    // "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 353811"
    if (sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
        if (medium) {
            medium->blocksTotal = a;
            medium->blocksCurrent = b;
            medium->blocksRemaining = c;
        }
        kind = kBlocks;
        return;
    }
    // "cdrecord: Cannot read first writable address"
    if (contains(line, "Cannot read first writable address")) {
        stopCause = Failure::FirstWritableAddress;
        return;
    }
    // "cdrecord: Cannot read session offset"
    if (contains(line, "Cannot read session offset")) {
        cannotReadSessionOffsetFlag = true;
        return;
    }
    // "cdrecord: Cannot read TOC header", "... Cannot read TOC/PMA"
    if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        cannotReadTOCFlag = true;
        return;
    }
    // "CDB:  00 00 00 00 00 00" (after the error header, which cdrtools
    // prints as "cdrecord: Input/output error. test unit ready: scsi sendcmd:
    // no error" and wodim as "Errno: 5 (Input/output error), test unit ready
    // scsi sendcmd: no error"; the CDB line itself is the same in both)
    if (sscanf(line, "CDB: %x", &x) == 1) {
        if (x > 255) {
            currentCode = -1;
        } else {
            currentCode = static_cast<int>(x);
            table[x] = CommandEntry{0, 0, 0, "", table[x].completions};
        }
        return;
    }
    // "cmd finished after 0.001s timeout 40s"
    if (std::string_view(line).starts_with("cmd finished")) {
        if (currentCode >= 0) {
            CommandEntry& entry = table[currentCode];
            if (entry.senseKey == 0 && entry.senseCode == 0 && entry.qualifier == 0)
                ++entry.completions;
        }
        return;
    }
    // "Current Secsize: 2048"
    if (sscanf(line, "Current Secsize: %d", &a) == 1) {
        if (medium)
            medium->sectorSize = a;
        return;
    }
    // "Fixating..."
    if (std::string_view(line).starts_with("Fixating...")) {
        fixatingFlag = true;
        kind = kFixating;
        return;
    }
    // "Fixating time:   34.114s"
    if (std::string_view(line).starts_with("Fixating time:")) {
        kind = kFixationDone;
        return;
    }
    // "Driver flags   : MMC-3 SWABAUDIO BURNFREE "
    if (std::string_view(line).starts_with("Driver flags")) {
        burnFree = contains(line, "BURNFREE");
        kind = kDriverFlags;
        return;
    }
    // "  Is erasable" / "  Is not erasable"
    if (contains(line, "Is erasable") || contains(line, "Is not erasable")) {
        if (medium)
            medium->erasable = contains(line, "Is erasable") ? 1 : 0;
        return;
    }
    // "Last chance to quit, starting real write in    2 seconds."
    if (contains(line, "Last chance to quit")) {
        lastChanceToQuit();
        return;
    }
    // "Manuf. index: 3"
    if (sscanf(line, "Manuf. index: %d", &a) == 1) {
        if (medium)
            medium->manufacturerIndex = a;
        return;
    }
    // "cdrecord: WARNING: Data may not fit on current disk."
    if (contains(line, "may not fit on current disk")) {
        mayNotFitFlag = !overburn;
        return;
    }
    // "Mode Sense Data 00 3A 71 00 ..."
    if (sscanf(line, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
        if (trayState == -1 && static_cast<int>(z) > 0)
            trayState = static_cast<int>(z & 1);
        return;
    }
    // "No such device or address. Cannot send SCSI cmd via ioctl"
    if (contains(line, "No such device")) {
        noSuchDeviceSeen = true;
        if (contains(line, "No such device or address.") &&
            contains(line, "Cannot send SCSI cmd via ioctl"))
            kind = kDeviceLost;
        return;
    }
    // "Re-load disk and hit <CR>"
    if (contains(line, "Re-load disk and hit <CR>")) {
        stopCause = Failure::HardwareError;
        return;
    }
    // "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0"
    if (sscanf(line, "Sense Code: %x Qual %x", &x, &y) == 2) {
        senseCodeLine(line, static_cast<int>(x), static_cast<int>(y));
        return;
    }
    // "Sense Key: 0x2 Not Ready, Segment 0"
    if (sscanf(line, "Sense Key: %x", &x) == 1) {
        lastSenseKey = static_cast<int>(x);
        return;
    }
    // "Starting to write CD/DVD at speed 8 in real TAO mode for multi session."
    // (newer cdrtools: "Starting to write CD/DVD/BD at speed 8 ...")
    if (sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1 ||
        sscanf(line, "Starting to write CD/DVD/BD at speed %d", &a) == 1) {
        startingToWrite(line, a);
        return;
    }
    // "Track 01: data     11 MB        ", "Track 02: audio    40 MB ..."
    if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
        sscanf(line, "Track %d: data %d", &a, &b) == 2) {
        totalMB += b;
        return;
    }
    // "Track 01:    3 of   11 MB written (fifo  97%) [buf 100%]   8.0x."
    // "Track 01:    0 of   11 MB written."
    int fifoValue;
    int matched = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &fifoValue);
    if (matched >= 3) {
        kind = kProgress;
        if (b == c) {
            completedMB += b;
            currentTrackMB = 0;
        } else {
            currentTrackMB = b;
        }
        fifoPercent = matched == 4 ? fifoValue : 100;
        return;
    }
    // "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1"
    // "track:lout lba:      6750 (    27000) 01:32:00 adr: 1 control: 4 mode: -1"
    if (std::string_view(line).starts_with("track:")) {
        ++tracks;
        // The lead-out's track field is no number: the last track wins.
        if (sscanf(line, "track: %d lba: %d", &a, &b) == 2)
            lastTrackLba = b;
        kind = kTrack;
        return;
    }
    // "Trying to use high speed medium on low speed writer."
    if (contains(line, "Trying to use high speed medium on low speed writer."))
        stopCause = Failure::HighSpeedMedium;
}

void Cdrecord::lastChanceToQuit() {
    if (mayNotFitFlag) {
        stopCause = Failure::MayNotFit;
        return;
    }
    // A disc without room for one more session is written closed instead.
    if (medium && medium->singleSession.load() == 0 && medium->blocksRemaining.load() <= 11249)
        stopCause = Failure::NoRoomForSession;
}

void Cdrecord::senseCodeLine(const char* line, int code, int qualifier) {
    lastSenseCode = code;
    lastQualifier = qualifier;
    if (currentCode < 0 || currentCode > 255)
        return;
    if (firstFailedCode < 0)
        firstFailedCode = currentCode;
    lastFailedCode = currentCode;
    CommandEntry& entry = table[currentCode];
    entry.senseKey = lastSenseKey;
    entry.senseCode = code;
    entry.qualifier = qualifier;
    const char* open = strchr(line, '(');
    const char* close = strchr(line, ')');
    if (open && close && close > open)
        entry.errorText = std::string(open + 1, close).substr(0, kMaxSenseText);
    if (currentCode == 0 && code == 0x3A) {
        noMediumSeen = true;
        if (qualifier == 1)
            trayState = 0;
        else if (qualifier == 2)
            trayState = 1;
    }
}

void Cdrecord::startingToWrite(const char* line, int speed) {
    if (!medium)
        return;
    if (speed == 0)
        speed = 1;
    medium->writeSpeed = speed;
    if (contains(line, "multi session"))
        medium->singleSession = 0;
    else if (contains(line, "single session"))
        medium->singleSession = 1;
    writeStart = clockNow();
    const int current = medium->blocksCurrent.load();
    const int blocks = current - medium->blocksRemaining.load();
    const int allowance =
        current == medium->blocksTotal.load() ? kFirstSessionAllowance : kLaterSessionAllowance;
    estimatedEnd = writeStart + (blocks + allowance) / 75 / speed + 9;
    fixationSeconds = allowance / 75 / speed * (medium->erasable.load() ? 55 : 35) / 25;
}

Cdrecord::Failure Cdrecord::failure() const {
    if (stopCause != Failure::None)
        return stopCause;
    if (firstFailedCode < 0 || firstFailedCode > 255)
        return Failure::None;
    // "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0"
    const CommandEntry& first = table[firstFailedCode];
    if (first.senseCode == 0x73 && first.qualifier == 0x03)
        return Failure::PowerCalibration;
    return Failure::CommandFailed;
}

std::string Cdrecord::failureMessage() const {
    switch (stopCause) {
        case Failure::FirstWritableAddress:
            return "can't read first writable address";
        case Failure::HardwareError:
            return "Hardware error. Try again!";
        case Failure::HighSpeedMedium:
            return "Trying to use high speed medium on low speed writer.";
        case Failure::MayNotFit:
            return "may not fit";
        case Failure::NoRoomForSession:
            return "restartWithoutMulti";
        default:
            break;
    }
    const std::string text = errorText();
    return text.empty() ? "unknown cdrecord error" : text;
}

std::string Cdrecord::errorText() const {
    if (firstFailedCode < 0 || firstFailedCode > 255)
        return mayNotFitFlag ? "may not fit" : "";
    return table[firstFailedCode].errorText;
}

std::string Cdrecord::lastErrorText() const {
    if (lastFailedCode < 0 || lastFailedCode > 255)
        return "";
    return table[lastFailedCode].errorText;
}

void Cdrecord::getProgress(int& written, int& total) const {
    written = completedMB + currentTrackMB;
    total = totalMB;
}
