// cdrecord's writing runs: data and audio tracks, blanking.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "CdrecordTool.h"
#include "Console.h"
#include "DiscFile.h"
#include "DriveStore.h"
#include "FeedBuffer.h"
#include "IsoVolume.h"
#include "RunLog.h"
#include "StopSignal.h"
#include "Text.h"

namespace drivesim {

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// The drive's own buffer, as "Drive buf size" reports it.
constexpr size_t kDriveBufferBytes = 1359872;

// The top byte is widened before its shift, so a value of 0x80 or more does not land in the sign
// bit of an int.
uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The audio samples of a WAV or Sun audio file: offset and length of the data.
void audioData(int fd, int64_t fileSize, int64_t& offset, int64_t& length) {
    // Only the first 4096 bytes are searched. If no data chunk header turns up there, or the file
    // is neither format, the defaults set below stand and the whole file counts as samples from
    // offset 0.
    unsigned char head[4096];
    ssize_t got = pread(fd, head, sizeof head, 0);
    offset = 0;
    length = fileSize;
    if (got >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0) {
        size_t pos = 12;
        while (pos + 8 <= static_cast<size_t>(got)) {
            uint32_t size = le32(head + pos + 4);
            if (memcmp(head + pos, "data", 4) == 0) {
                offset = static_cast<int64_t>(pos + 8);
                // The header's size is capped by what the file really holds, so a header that
                // promises more than follows it cannot make the track longer than the file.
                length = std::min<int64_t>(size, fileSize - offset);
                return;
            }
            // RIFF chunks start on even offsets, so an odd size is followed by one filler byte.
            // With a 16-byte "fmt " chunk at 12, the next header is at 12 + 8 + 16 = 36, and if
            // that is "data" the samples begin at 44.
            pos += 8 + size + (size & 1);
        }
    } else if (got >= 24 && memcmp(head, ".snd", 4) == 0) {
        // Sun audio headers are big-endian and carry their own data offset, since a text note of
        // free length may sit between header and samples. A size of 0xFFFFFFFF means the length
        // was not known when the header was written, so everything after the offset is taken.
        offset = be32(head + 4);
        uint32_t size = be32(head + 8);
        length =
            size == 0xFFFFFFFF ? fileSize - offset : std::min<int64_t>(size, fileSize - offset);
    }
}

// Turns a block count into minutes, seconds and hundredths at 75 blocks a second. 10000 blocks
// give 10000 / 4500 = 2 minutes, 133 % 60 = 13 seconds and 25 leftover blocks, shown as 25 * 100 /
// 75 = 33, so "02:13.33".
std::string mmss(int64_t blocks) {
    return strf("%02lld:%02lld.%02lld", static_cast<long long>(blocks / 4500),
                static_cast<long long>(blocks / 75 % 60),
                static_cast<long long>(blocks % 75 * 100 / 75));
}

// Same split as mmss(), but the last field stays in blocks: 10000 becomes "02:13/25".
std::string msfSlash(int64_t blocks) {
    return strf("%02lld:%02lld/%02lld", static_cast<long long>(blocks / 4500),
                static_cast<long long>(blocks / 75 % 60), static_cast<long long>(blocks % 75));
}

// Owns a descriptor for one scope, so that the early returns and breaks in the track code close
// it. Copying is deleted because two owners would close the same descriptor twice.
class Fd {
public:
    explicit Fd(int descriptor) : fd(descriptor) {}
    ~Fd() {
        // Descriptor 0 is left open on purpose of the callers: write() passes 0 when a track comes
        // from standard input, and a later "-" track must still be able to read it.
        if (fd > 0)
            close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

}  // namespace

// Fills in dataOffset, dataBytes and blocks for each track before the drive is looked at. write()
// relies on these for its size check, its progress lines and its copy loop. The first source that
// cannot be used ends the run with an error line and false.
bool CdrecordTool::prepareTracks(Options& options) const {
    for (TrackSpec& t : options.tracks) {
        if (t.path != "-") {
            // A source may itself be the device of a simulated drive. It then has to hold a medium
            // with its tray shut, as reading from an empty drive would fail. The slash test keeps
            // a bare file name from being taken for a device.
            if (auto source = store.findByDevice(t.path);
                source && t.path.find('/') != std::string::npos) {
                DriveState other = store.load(*source);
                if (!other.hasMedium() || other.trayOpen) {
                    errorLine("No medium found. Cannot open '" + t.path + "'.");
                    return false;
                }
            }
            int fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                errorLine(std::string(strerror(errno)) + ". Cannot open '" + t.path + "'.");
                return false;
            }
            // From here on the descriptor belongs to this object, which closes it on the error
            // return below as well as at the end of the pass.
            Fd file(fd);
            struct stat st;
            fstat(fd, &st);
            int64_t size = st.st_size;
            if (t.audio) {
                audioData(fd, size, t.dataOffset, t.dataBytes);
            } else if (t.isosize) {
                DiscFile disc(t.path, false);
                // Seventeen blocks are read because an ISO 9660 image keeps its first volume
                // descriptor in block 16. The track then gets the length the volume states rather
                // than the length of the file or device.
                auto blocks = IsoVolume::volumeBlocksIn(disc.readBlocks(0, 17));
                if (!blocks) {
                    errorLine("Cannot get isosize for '" + t.path + "'.");
                    return false;
                }
                t.dataBytes = *blocks * 2048;
            } else {
                t.dataBytes = t.tsize >= 0 ? t.tsize : size;
            }
        } else {
            t.dataBytes = t.tsize;  // -1: read standard input to its end
        }
        // Lengths are rounded up to whole sectors, 2352 bytes for audio and 2048 for data. Data
        // padding is rounded by itself and then added: 5000 bytes with pad set and no padsize make
        // 3 + 0 + 15 = 18 blocks. An unknown length (-1) counts as 0 blocks here, so later totals
        // leave its data out.
        if (t.audio) {
            t.blocks = t.dataBytes >= 0 ? (t.dataBytes + 2351) / 2352 : 0;
        } else {
            t.blocks = t.dataBytes >= 0 ? (t.dataBytes + 2047) / 2048 : 0;
            t.blocks += (t.padsize + 2047) / 2048;
            if (t.pad)
                t.blocks += 15;
        }
    }
    return true;
}

void CdrecordTool::countdown(const Options& options) const {
    const char* kind = options.dummy ? "dummy" : "real";
    int seconds = options.gracetime;
    std::string back(flavour == Flavour::Wodim ? 12 : 13, '\b');
    Console::out(strf(flavour == Flavour::Wodim
                          ? "Last chance to quit, starting %s write in %2d seconds."
                          : "Last chance to quit, starting %s write in %d seconds.",
                      kind, seconds));
    // Redraws the number in place once a second. For a grace time of 2 it waits, shows 1, waits,
    // shows 0 and goes on; a grace time of 0 skips the loop and does not wait at all.
    for (int i = seconds - 1; i >= 0; --i) {
        clock.wait(1);
        Console::out(back + strf("%4d seconds.", i));
    }
    Console::out(" Operation starts.\n");
}

// This cdrecord build has no DVD support and says so for a DVD in the drive.
bool CdrecordTool::refusesDvd(const DriveState& drive) const {
    if (!drive.isDvd() || flavour == Flavour::Wodim)  // wodim has its DVD driver
        return false;
    errorLine("Found DVD media but DVD-R/DVD-RW support code is missing.");
    errorLine("If you need DVD-R/DVD-RW support, ask the Author for cdrecord-ProDVD.");
    errorLine(
        "Free test versions and free keys for personal use are at "
        "ftp://ftp.berlios.de/pub/cdrecord/ProDVD/");
    return true;
}

// A medium passes only if it is not closed and its type is recordable. Otherwise the failed SCSI
// command is printed as the reason and the caller must give up before it asks for the next
// writable block.
bool CdrecordTool::refusesClosedDisc(const DriveState& drive) const {
    if (!drive.closed && drive.type()->recordable)
        return false;
    scsi.failure("read track info", {0x52, 0x01, 0, 0, 0, 0xFF, 0, 0, 0x1C, 0}, {5, 0x24, 0x00});
    errorLine("Cannot read first writable address");
    return true;
}

// Checks the blanking type before the drive is loaded, so a bad type changes nothing. The chosen
// action text is more than output: it is compared again below to pick the duration and which
// tracks go, so changing its wording means changing those comparisons too.
int CdrecordTool::blank(const Options& options, const std::string& name) {
    std::string type = options.blank;
    std::string action;
    if (type == "all" || type == "disc" || type == "disk")
        action = "Blanking entire disk";
    else if (type == "fast" || type == "minimal")
        action = "Blanking PMA, TOC, pregap";
    else if (type == "session")
        action = "Blanking last session";
    else if (type == "track" || type == "unreserve" || type == "trtail" || type == "unclose")
        action = "Blanking last track";
    else {
        errorLine("Bad blanking type '" + type + "'.");
        printBlankUsage();
        return 255;
    }
    DriveState drive = loadForWork(name);
    if (options.verbose)
        printProfiles(drive);
    printDriver(drive);
    if (unitState(drive) != Unit::Ready) {
        printNoMedium(drive);
        return 255;
    }
    if (refusesDvd(drive))
        return 255;
    if (options.verbose) {
        Console::out("Current Secsize: 2048\n");
        printAtip(drive);
    }
    if (!drive.isErasable() || !drive.canWrite(drive.medium)) {
        scsi.failure("blank unit", {0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {5, 0x30, 0x00});
        errorLine("Cannot blank disk, aborting.");
        return 255;
    }
    // A speed of zero or less means none was asked for and selects the drive's fastest; a higher
    // request than the drive can do is lowered to that maximum.
    int speed =
        options.speed > 0 ? std::min(options.speed, drive.maxWriteSpeed()) : drive.maxWriteSpeed();
    Console::out(strf("Starting to write CD/DVD at speed %s in %s BLANK mode for single session.\n",
                      speedText(speed).c_str(), options.dummy ? "dummy" : "real"));
    countdown(options);
    Console::out("Performing OPC...\n");
    Console::out(action + "\n");
    double seconds;
    // Whole-disc blanking takes the time of a pass over the full capacity at 75 blocks a second
    // per speed step: 333000 blocks at speed 10 give 444 + 30 = 474 seconds. The session case
    // scales with the length of that session, and the rest take 12 + 150 / speed, so 27 seconds at
    // speed 10.
    if (action == "Blanking entire disk")
        seconds = static_cast<double>(drive.capacity) / (75.0 * speed) + 30;
    else if (type == "session")
        seconds = static_cast<double>(drive.usedEnd() - drive.lastSessionStart() + 6750) /
                      (75.0 * speed) +
                  10;
    else
        seconds = 12 + 150.0 / speed;
    clock.wait(seconds);
    Console::out(strf("Blanking time: %8.3fs\n", seconds));
    // A dummy run goes through the same messages and waiting but leaves the stored disc as it was.
    // The eject further down still applies to it.
    if (!options.dummy) {
        int64_t serial = drive.mediumSerial;
        store.update(name, [&](DriveState& d) {
            // The state was loaded before the countdown and the long wait, so the medium may have
            // been swapped since. A different serial means another disc is in the drive, and that
            // one must not lose its tracks.
            if (d.mediumSerial != serial)
                return;
            // Sessions are the smallest unit removed here: the track-like types drop all tracks of
            // the last session, just as "session" does. The other types empty the track list.
            if (type == "session" || action == "Blanking last track") {
                int last = d.sessionCount();
                d.tracks.erase(std::remove_if(d.tracks.begin(), d.tracks.end(),
                                              [last](const Track& t) { return t.session == last; }),
                               d.tracks.end());
            } else {
                d.tracks.clear();
            }
            d.closed = false;
            d.unfixated = false;
            DiscFile disc(d.node, true);
            // The cut has to come after the tracks are removed, because usedEnd() is then the end
            // of what remains and the disc file keeps just that much.
            disc.truncate(d.usedEnd() * DiscFile::kBlock);
        });
    }
    if (options.eject)
        store.update(name, [](DriveState& d) { d.trayOpen = true; });
    return 0;
}

// Runs one burn from start to end: measure the sources, check drive and medium, print the plan,
// copy track by track through a FeedBuffer, fixate, then record the tracks in the store. Disc
// contents are written during the copy, but the track list changes only in commit(). Returns 255
// if a check or the writing failed, else 0.
int CdrecordTool::write(Options& options, const std::string& name) {
    if (!prepareTracks(options))
        return 255;
    DriveState drive = loadForWork(name);
    if (options.verbose)
        printProfiles(drive);
    printDriver(drive);
    if (unitState(drive) != Unit::Ready) {
        printNoMedium(drive);
        return 255;
    }
    Console::out(strf("Drive buf size : %zu = %zu KB\n", kDriveBufferBytes, kDriveBufferBytes / 1024));
    if (flavour == Flavour::Wodim && options.verbose)
        Console::out(
            "Beginning DMA speed test. Set CDR_NODMATEST environment variable if device\n"
            "communication breaks or freezes immediately after that.\n");
    Console::out(strf("FIFO size      : %lld = %lld KB\n", static_cast<long long>(options.fifoBytes),
                      static_cast<long long>(options.fifoBytes / 1024)));
    if (refusesDvd(drive))
        return 255;
    if (!drive.canWrite(drive.medium)) {
        errorLine("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.");
        return 255;
    }
    if (refusesClosedDisc(drive))
        return 255;

    // The faults a write can meet, each taken once.
    bool pca = false, mayNotFitFault = false, senseError = false, silentFixation = false;
    bool underrun = false;
    double silentSeconds = 660;
    // Taking the faults waits until the refusals above have passed, so a run that is turned away
    // leaves them for the next one. The silent fixation lasts 660 seconds unless the fault carries
    // a number of its own.
    store.update(name, [&](DriveState& d) {
        pca = d.takeFault("pca").has_value();
        mayNotFitFault = d.takeFault("may-not-fit").has_value();
        senseError = d.takeFault("sense-error").has_value();
        underrun = d.takeFault("underrun").has_value();
        if (auto arg = d.takeFault("silent-fixation")) {
            silentFixation = true;
            if (auto value = parseNumber(*arg))
                silentSeconds = *value;
        }
    });

    const bool dvd = drive.isDvd();
    if (dvd)
        options.mode = "SAO";  // the DVD driver knows no other write mode
    // An empty mode counts as TAO, which is also what the start message shows. TAO tracks each get
    // 2 run-out blocks after their data. The DVD case has to set its mode before this line, or DVD
    // tracks would get them as well.
    const bool tao = options.mode != "SAO" && options.mode != "RAW";
    const int runout = tao ? 2 : 0;
    const int64_t start = drive.nextWritable();
    // Tracks written after -nofix still belong to the open session.
    const int session = drive.unfixated ? drive.sessionCount() : drive.sessionCount() + 1;
    const int firstTrackNumber = static_cast<int>(drive.tracks.size()) + 1;
    int speed =
        options.speed > 0 ? std::min(options.speed, drive.maxWriteSpeed()) : drive.maxWriteSpeed();
    bool burnfreeOn = options.driveropts.find("burnfree") != std::string::npos && drive.burnfree;

    int64_t totalBlocks = 0;
    // Mirrors how the copy loop moves its position: run-out after each track and a 150-block gap
    // before each but the first, with no gaps on DVD. Two TAO data tracks of 1000 and 2000 blocks
    // on a CD need 1002 + 2002 + 150 = 3154.
    for (size_t i = 0; i < options.tracks.size(); ++i)
        totalBlocks += options.tracks[i].blocks + runout + (i > 0 && !dvd ? 150 : 0);
    int64_t blocksTotal = drive.capacity, blocksCurrent = drive.blocksCurrent();
    if (mayNotFitFault)  // the disc announces less room than the tracks need
        blocksCurrent = std::max<int64_t>(0, std::min(blocksCurrent, totalBlocks - 150));
    int64_t blocksRemaining = blocksCurrent - totalBlocks;
    const bool doesNotFit = blocksRemaining < 0;
    // This is a warning only and the run goes on. What stops a write that is too long is the limit
    // check in the copy loop, at the block where the space ends.
    if (doesNotFit && !options.overburn) {
        errorLine("WARNING: Data may not fit on current disk.");
        errorLine("Notice: Most recorders cannot write CD's >= 90 minutes.");
        errorLine("Notice: Use -ignsize option to allow >= 90 minutes.");
        errorLine("Notice: Use -overburn option to write more than the official disk capacity.");
        errorLine("Notice: Most CD-writers do overburning only on SAO or RAW mode.");
    }

    if (options.verbose) {
        for (size_t i = 0; i < options.tracks.size(); ++i) {
            const TrackSpec& t = options.tracks[i];
            int64_t bytes = t.blocks * (t.audio ? 2352 : 2048);
            if (t.dataBytes < 0)
                Console::out(strf("Track %02zu: %s  unknown length    \n", i + firstTrackNumber,
                                  t.audio ? "audio" : "data "));
            else if (t.audio)
                Console::out(strf("Track %02zu: audio %5lld MB (%s) no preemp pad\n",
                                  i + firstTrackNumber, static_cast<long long>(bytes >> 20),
                                  mmss(t.blocks).c_str()));
            else
                Console::out(strf("Track %02zu: data  %5lld MB        \n", i + firstTrackNumber,
                                  static_cast<long long>(bytes >> 20)));
        }
        Console::out(strf("Total size:%9lld MB (%s) = %lld sectors\n",
                          static_cast<long long>(totalBlocks * 2352 >> 20),
                          mmss(totalBlocks).c_str(), static_cast<long long>(totalBlocks)));
        Console::out(strf("Lout start:%9lld MB (%s) = %lld sectors\n",
                          static_cast<long long>((totalBlocks + 150) * 2352 >> 20),
                          msfSlash(totalBlocks + 150).c_str(),
                          static_cast<long long>(totalBlocks)));
        Console::out("Current Secsize: 2048\n");
        printAtip(drive);
        Console::out(strf("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n",
                          static_cast<long long>(blocksTotal),
                          static_cast<long long>(blocksCurrent),
                          static_cast<long long>(blocksRemaining)));
    }
    if (doesNotFit && options.overburn)
        errorLine(
            "Notice: Overburning active. Trying to write more than the official disk capacity.");
    if (flavour == Flavour::Wodim && options.verbose)
        Console::out(strf("Speed set to %d KB/s\n", dvd ? speed * 1385 : speed * 8467 / 48));
    Console::out(strf("Starting to write CD/DVD at speed %s in %s %s mode for %s session.\n",
                      speedText(speed).c_str(), options.dummy ? "dummy" : "real",
                      options.mode.empty() ? "TAO" : options.mode.c_str(),
                      options.multi ? "multi" : "single"));
    countdown(options);
    Console::out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
    if (flavour == Flavour::Cdrecord) {
        Console::out("BURN-Free is OFF.\n");
        if (burnfreeOn)
            Console::out("Turning BURN-Free on\n");
    }
    if (!dvd)
        Console::out("Performing OPC...\n");
    // This failure comes before the disc file is opened or a track is noted, so the medium stays
    // unchanged. The fifo figures are fixed text because no FeedBuffer exists yet.
    if (pca) {
        scsi.failure("send opc", {0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, {3, 0x73, 0x03}, 0, false,
                     -1, 200);
        errorLine("OPC failed.");
        Console::out("Writing  time:    6.965s\n");
        if (burnfreeOn)
            Console::out("BURN-Free was never needed.\n");
        errorLine("fifo had 64 puts and 0 gets.");
        errorLine("fifo was 0 times empty and 0 times full, min fill was 100%.");
        return 255;
    }

    // Write the tracks.
    const int64_t limit = drive.capacity + (options.overburn ? 9000 : 0);
    const double blocksPerSecondAt1x = dvd ? 1385000.0 / 2048 : 75.0;
    // Stays null in a dummy run. The copy loop tests it before each write, so a dummy run reads
    // its sources and shows progress but stores nothing.
    std::unique_ptr<DiscFile> disc;
    if (!options.dummy)
        disc = std::make_unique<DiscFile>(drive.node, true);
    std::vector<Track> written;
    int64_t position = start;
    int64_t bytesOfAllTracks = 0;
    bool failed = false;
    std::string failureText;
    // Has to come before the copy loop, which polls requested() so that an interrupted run can
    // still commit its tracks before reraise().
    StopSignal::install();

    // Adds the tracks in `written` to the stored disc, so it must run after the last push_back and
    // once per run. It does nothing for a dummy run or when no track was noted, and it leaves a
    // medium with another serial alone. The disc stays open after -multi or -nofix and is closed
    // otherwise.
    auto commit = [&]() {
        if (options.dummy || written.empty())
            return;
        int64_t serial = drive.mediumSerial;
        store.update(name, [&](DriveState& d) {
            if (d.mediumSerial != serial)
                return;
            for (const Track& t : written)
                d.tracks.push_back(t);
            d.unfixated = options.nofix;
            d.closed = !options.multi && !options.nofix;
        });
    };

    // What the fifo and the drive buffer went through, over all tracks.
    FeedBuffer::Figures feedFigures;
    bool feedSeen = false;
    double drivePausedSeconds = 0, measuredDriveSeconds = 0;
    bool streamingLost = false;
    for (size_t i = 0; i < options.tracks.size() && !failed; ++i) {
        TrackSpec& t = options.tracks[i];
        if (i > 0 && !dvd)
            position += 150;  // pregap of every further track
        int trackNumber = firstTrackNumber + static_cast<int>(i);
        Console::out(
            strf("Starting new track at sector: %lld\n", static_cast<long long>(position)));
        const int sectorSize = t.audio ? 2352 : 2048;
        // Zero is standard input, the source of a "-" track. Other tracks open their file again
        // here and skip to dataOffset, past the header of an audio file.
        int source = 0;
        if (t.path != "-") {
            source = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (source < 0) {
                errorLine(std::string(strerror(errno)) + ". Cannot open '" + t.path + "'.");
                return 255;
            }
            lseek(source, t.dataOffset, SEEK_SET);
        }
        Fd sourceFile(source);
        std::unique_ptr<DiscFile> audioFile;
        // Audio samples go to a file of their own per track, not into the disc file, whose blocks
        // are 2048 bytes. It is emptied first so that samples from an earlier, longer track under
        // the same path cannot remain behind the new ones.
        if (t.audio && !options.dummy) {
            std::string path = store.audioTrackPath(drive, trackNumber);
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
            audioFile = std::make_unique<DiscFile>(path, true);
            audioFile->truncate(0);
        }
        const bool unknownLength = t.dataBytes < 0;
        const int64_t trackBytes = t.blocks * sectorSize;
        const int64_t trackMb = trackBytes >> 20;
        int64_t dataLeft = t.dataBytes;
        int64_t done = 0;
        // Byte count past which an injected fault breaks the track, or -1 for none. A 30 MiB track
        // gets 10 MiB: the chunk that would end at 11 MiB fails, with 10 MiB written. A track of 1
        // MiB or less never reaches the point. With burnfree on, the underrun fault does not break
        // the write and is only counted in finish().
        int64_t failAt =
            senseError || (underrun && !burnfreeOn) ? std::max<int64_t>(kMiB, trackBytes / 3) : -1;
        Console::out(unknownLength ? strf("\rTrack %02d:    0 MB written.", trackNumber)
                                   : strf("\rTrack %02d:    0 of %4lld MB written.", trackNumber,
                                          static_cast<long long>(trackMb)));
        std::string buffer(kMiB, '\0');
        FeedBuffer::Settings feedSettings;
        feedSettings.fifoBytes = static_cast<size_t>(options.fifoBytes);
        feedSettings.driveBufferBytes = kDriveBufferBytes;
        // The rate at which the drive drains data: a CD at speed 10 takes 75 * 10 * 2048 = 1536000
        // bytes a second for data and 1764000 for audio.
        feedSettings.bytesPerSecond = blocksPerSecondAt1x * speed * sectorSize;
        feedSettings.speedFactor = clock.factor();
        feedSettings.burnfree = burnfreeOn;
        FeedBuffer feed(source, unknownLength ? -1 : std::max<int64_t>(0, t.dataBytes),
                        feedSettings);
        // The buffer is filled before the first take(), so the drive does not start out on an
        // empty fifo.
        feed.prefill();
        // A known length runs to trackBytes, which includes the padding; an unknown one runs until
        // the source yields nothing more.
        while (unknownLength || done < trackBytes) {
            size_t chunk = unknownLength
                               ? kMiB
                               : static_cast<size_t>(std::min<int64_t>(kMiB, trackBytes - done));
            size_t fromSource = chunk;
            // Only real data is asked of the source. Once dataLeft is used up this becomes 0, and
            // the rest of the track, its last partial sector and its padding, is made of zero
            // bytes.
            if (!unknownLength)
                fromSource =
                    static_cast<size_t>(std::max<int64_t>(0, std::min<int64_t>(chunk, dataLeft)));
            size_t got = 0;
            FeedBuffer::Take taken = feed.take(buffer.data(), fromSource, got);
            // A stop leaves the loop without marking a failure. The track written so far is still
            // noted below, and the check after it commits and passes the signal on.
            if (taken == FeedBuffer::Take::Stopped || StopSignal::requested())
                break;
            if (taken == FeedBuffer::Take::Underrun)
                streamingLost = true;
            if (unknownLength) {
                if (got == 0)
                    break;
                chunk = (got + sectorSize - 1) / sectorSize * sectorSize;
            }
            memset(buffer.data() + got, 0, chunk - got);
            dataLeft -= static_cast<int64_t>(got);
            int64_t chunkBlocks = static_cast<int64_t>(chunk) / sectorSize;
            // For data this is exact, as a full chunk is 512 blocks. A full chunk is no whole
            // number of 2352-byte sectors, so for audio the block is rounded down; it then serves
            // only the limit check and the error report, since audio is stored by byte offset.
            int64_t blockAt = position + done / sectorSize;
            bool beyond = blockAt + chunkBlocks > limit;
            // The test comes before the chunk is stored, so a failing chunk leaves no bytes and
            // `done` counts only what was written. Running past the limit wins over the other
            // causes in the sense data, and it reports the limit itself as the failing block.
            if (beyond || streamingLost ||
                (failAt >= 0 && done + static_cast<int64_t>(chunk) > failAt)) {
                failed = true;
                Sense sense = beyond       ? Sense{5, 0x21, 0x00}
                              : senseError ? Sense{3, 0x0C, 0x00}
                                           : Sense{3, 0x0C, 0x09};  // loss of streaming
                long block = static_cast<long>(beyond ? limit : blockAt);
                scsi.failure("write_g1", {0x2A, 0, 0, 0, 0x30, 0x13, 0, 0, 0x1F, 0}, sense, block,
                             true, 63488);
                errorLine("A write error occured.");
                errorLine("Please properly read the error message above.");
                failureText = strf("\nwrite track data: error after %lld bytes\n",
                                   static_cast<long long>(done));
                break;
            }
            if (disc) {
                if (audioFile)
                    audioFile->write(done, buffer.data(), chunk);
                else
                    disc->write(blockAt * 2048, buffer.data(), chunk);
            }
            int64_t shownBefore = done >> 20;
            done += static_cast<int64_t>(chunk);
            if ((done >> 20) == shownBefore)
                continue;  // a line per megabyte
            int fifo = feed.fifoPercent();
            int buf = feed.driveBufferPercent();
            double seconds = feed.elapsedDriveSeconds();
            // Speed so far is the playing time of the written sectors divided by the drive time
            // spent. 10 MiB of data on a CD are 5120 blocks, or 68.3 seconds at 1x; written in
            // 6.83 seconds they show as 10.0x. Before any drive time has passed the nominal speed
            // is shown.
            double shown = seconds > 0 ? static_cast<double>(done) / sectorSize /
                                             blocksPerSecondAt1x / seconds
                                       : speed;
            if (unknownLength)
                Console::out(strf("\rTrack %02d: %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.",
                                  trackNumber, static_cast<long long>(done >> 20), fifo, buf,
                                  shown));
            else
                Console::out(
                    strf("\rTrack %02d: %4lld of %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.",
                         trackNumber, static_cast<long long>(done >> 20),
                         static_cast<long long>(trackMb), fifo, buf, shown));
        }
        {
            FeedBuffer::Figures f = feed.figures();
            feedFigures.puts += f.puts;
            feedFigures.gets += f.gets;
            feedFigures.timesEmpty += f.timesEmpty;
            feedFigures.timesFull += f.timesFull;
            feedFigures.burnfreeUses += f.burnfreeUses;
            // Counts are summed over the tracks, but the two fill levels keep the lowest value.
            // The first track sets them outright, so the starting values of the empty total do not
            // enter the comparison.
            if (!feedSeen || f.minFillPercent < feedFigures.minFillPercent)
                feedFigures.minFillPercent = f.minFillPercent;
            if (!feedSeen || f.minDriveBufferPercent < feedFigures.minDriveBufferPercent)
                feedFigures.minDriveBufferPercent = f.minDriveBufferPercent;
            feedSeen = true;
            drivePausedSeconds += f.pausedSeconds;
            measuredDriveSeconds += feed.elapsedDriveSeconds();
        }
        int64_t blocksWritten = (done + sectorSize - 1) / sectorSize;
        Track track;
        track.session = session;
        track.start = position;
        track.length = blocksWritten + runout;
        track.runout = runout;
        track.audio = t.audio;
        track.mode2 = options.multi && !t.audio && !dvd;  // -multi writes CD-ROM XA mode 2
        // A track that failed before its first block is left out. One that failed later is noted
        // with the length it reached, and an empty track that did not fail is kept too.
        if (blocksWritten > 0 || !failed)
            written.push_back(track);
        position += track.length;
        bytesOfAllTracks += done;
        if (StopSignal::requested()) {
            Console::out("\n");
            // The commit has to come before reraise(), so that the blocks already on the disc are
            // matched by a track in the store.
            commit();
            StopSignal::reraise();
        }
        if (failed) {
            Console::out(failureText);
            break;
        }
        Console::out(strf("\nTrack %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n",
                          trackNumber, static_cast<long long>(done), static_cast<long long>(done),
                          static_cast<long long>(blocksWritten)));
    }

    // Without drive time the nominal figures; with it, what the write took.
    double nominalSeconds = static_cast<double>(position - start) / (blocksPerSecondAt1x * speed);
    double writeSeconds = measuredDriveSeconds > 0 ? measuredDriveSeconds : nominalSeconds + 0.5;
    double averageSpeed =
        measuredDriveSeconds > 0 ? speed * nominalSeconds / measuredDriveSeconds : speed * 0.95;
    (void)drivePausedSeconds;
    Console::out(strf("Writing  time: %8.3fs\n", writeSeconds));
    Console::out(strf("Average write speed %5.1fx.\n", std::min<double>(averageSpeed, speed)));
    Console::out(strf("Min drive buffer fill was %d%%\n", feedFigures.minDriveBufferPercent));
    RunLog(store.root(), "feeding")
        .note(name, {"cdrecord", strf("bytes=%lld", static_cast<long long>(bytesOfAllTracks)),
                     strf("seconds=%.3f", measuredDriveSeconds),
                     strf("nominalSeconds=%.3f", nominalSeconds), strf("speed=%d", speed),
                     strf("minFifo=%d", feedFigures.minFillPercent),
                     strf("minBuffer=%d", feedFigures.minDriveBufferPercent),
                     strf("empty=%lld", static_cast<long long>(feedFigures.timesEmpty)),
                     strf("underruns=%d", feedFigures.burnfreeUses + (streamingLost ? 1 : 0)),
                     failed ? "result=failed" : "result=ok"});
    auto finish = [&]() {
        errorLine(strf("fifo had %lld puts and %lld gets.", static_cast<long long>(feedFigures.puts),
                       static_cast<long long>(feedFigures.gets)));
        errorLine(strf("fifo was %lld times empty and %lld times full, min fill was %d%%.",
                       static_cast<long long>(feedFigures.timesEmpty),
                       static_cast<long long>(feedFigures.timesFull), feedFigures.minFillPercent));
        // The injected underrun is added only to this printed count. The run log above counts what
        // the FeedBuffers reported plus a real loss of streaming.
        int burnfreeUses = feedFigures.burnfreeUses + (underrun ? 1 : 0);
        if (burnfreeOn) {
            if (burnfreeUses > 0)
                Console::out(strf("BURN-Free was %d times used.\n", burnfreeUses));
            else
                Console::out("BURN-Free was never needed.\n");
        }
    };
    // A failed write comes through here as well: it is still fixated and committed, and only the
    // return value tells it apart.
    if (!options.nofix) {
        Console::out("Fixating...\n");
        // `drive` is the state loaded before writing, so isBlank() asks whether this was the
        // disc's first session. At speed 10 that gives 11250 / 750 * 1.4 + 2 = 23 seconds, or 35
        // on an erasable medium; a later session takes 14.6 or 21.8.
        int64_t allowance = drive.isBlank() ? 6750 + 4500 : 2250 + 4500;
        double fixSeconds =
            static_cast<double>(allowance) / (75.0 * speed) * (drive.isErasable() ? 2.2 : 1.4) + 2;
        // The fault replaces the computed wait with its own and prints nothing while it lasts, not
        // even the "Fixating time" line. The tracks are committed all the same and the run counts
        // as a success. A failed write takes the normal path.
        if (silentFixation && !failed) {
            clock.wait(silentSeconds);
            if (StopSignal::requested()) {
                commit();
                StopSignal::reraise();
            }
            commit();
            finish();
            return 0;
        }
        clock.wait(fixSeconds);
        if (StopSignal::requested()) {
            commit();
            StopSignal::reraise();
        }
        Console::out(strf("Fixating time: %8.3fs\n", fixSeconds));
    }
    commit();
    finish();
    if (options.eject)
        store.update(name, [](DriveState& d) { d.trayOpen = true; });
    return failed ? 255 : 0;
}

}  // namespace drivesim

namespace drivesim {

// Closes a session that an earlier run left open with -nofix. No disc data is written; after the
// wait only the unfixated and closed flags change, and a dummy run leaves those alone too.
int CdrecordTool::fixate(const Options& options, const std::string& name) {
    DriveState drive = loadForWork(name);
    printDriver(drive);
    if (unitState(drive) != Unit::Ready) {
        printNoMedium(drive);
        return 255;
    }
    if (refusesDvd(drive))
        return 255;
    if (!drive.unfixated) {
        // Nothing waits for a TOC: a closed or blank disc, or a fixated session.
        scsi.failure("close track/session", {0x5B, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, {5, 0x2C, 0x00},
                     0, false, -1, 480);
        errorLine("Cannot fixate disk.");
        return 255;
    }
    int speed =
        options.speed > 0 ? std::min(options.speed, drive.maxWriteSpeed()) : drive.maxWriteSpeed();
    Console::out("Fixating...\n");
    // The open session's tracks are already in the store, so a first session shows as a count of 1
    // here, where write() could still ask for a blank disc. The durations come out the same in
    // both.
    int64_t allowance = drive.sessionCount() == 1 ? 6750 + 4500 : 2250 + 4500;
    double fixSeconds =
        static_cast<double>(allowance) / (75.0 * speed) * (drive.isErasable() ? 2.2 : 1.4) + 2;
    clock.wait(fixSeconds);
    Console::out(strf("Fixating time: %8.3fs\n", fixSeconds));
    if (!options.dummy) {
        int64_t serial = drive.mediumSerial;
        store.update(name, [&](DriveState& d) {
            // As after a burn, the flags are set only if the medium loaded before the wait is
            // still the one in the drive.
            if (d.mediumSerial != serial)
                return;
            d.unfixated = false;
            // With -multi the disc stays open for further sessions; without it this was the last
            // one, and later writes are refused by refusesClosedDisc().
            d.closed = !options.multi;
        });
    }
    if (options.eject)
        store.update(name, [](DriveState& d) { d.trayOpen = true; });
    return 0;
}

}  // namespace drivesim
