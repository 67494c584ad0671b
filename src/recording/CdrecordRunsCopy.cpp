// The runs that read discs rather than only write them: readcd into the
// session's image track and into a scratch file, the copy of a master CD
// from the reader drive with cdrdao or cdrecord, and the verify program.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/BufferInputStream.h"
#include "foundation/Exception.h"
#include "foundation/LineReader.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/Connection.h"
#include "protocol/Job.h"
#include "protocol/MediumInfo.h"
#include "protocol/Session.h"
#include "protocol/WriterStatus.h"
#include "recording/Cdrdao.h"
#include "recording/Cdrecord.h"
#include "recording/CdrecordRuns.h"
#include "recording/ProgressHint.h"
#include "recording/ToolRun.h"

namespace {

// Unit of the readcd pipe and of the sizes volumeSectors returns; one sector is 2 KB, which is why
// KB figures are twice the sector count.
constexpr int kSectorSize = 2048;
// readcd may stay silent this many timeout seconds before it counts as hung.
constexpr int kReadcdSilence = 120;
// The first pass looks for the volume descriptor in this many sectors.
constexpr int kHeaderSectors = 32;

// The drive's configured reading speed for CDs; 0 for a drive not in use.
int cdSpeed(const WriterInfo& drive) {
    // A priority below 1 marks the drive as not in use. run_verify relies on the 0 to leave its
    // speed limit out, while the readcd runs pass it on as it is.
    return drive.priority < 1 ? 0 : drive.speedCD;
}

int readerDrive(const Job& job) {
    // A negative index means no reader is held. Exceptions here are thrown as pointers, so a
    // handler must catch Exception*, not a reference.
    if (job.readerDrive < 0)
        throw new Exception("Internal error: Has no reader");
    return job.readerDrive;
}

uint32_t littleEndian32(const unsigned char* p) {
    // Assembling from bytes works at any alignment and host byte order. Each byte is widened
    // first, because shifting a promoted int by 24 could reach its sign bit. Bytes 78 56 34 12
    // give 0x12345678.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t littleEndian16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

long long CdrecordRuns::volumeSectors(const unsigned char* sector) {
    // Type byte 1 marks a primary volume descriptor; the fields below have meaning only in such a
    // sector.
    if (sector[0] != 1)
        return -1;
    // Both fields are stored in both byte orders, and the little-endian half comes first. 150000
    // blocks of 2048 bytes give 150000 sectors. The product of a 32-bit and a 16-bit value needs
    // the 64-bit type.
    const long long blocks = littleEndian32(sector + 80);
    const long long blockSize = littleEndian16(sector + 128);
    return blocks * blockSize / kSectorSize;
}

int CdrecordRuns::verifyPercent(int megabytes, int sectorSize, int blocksCurrent,
                                int blocksRemaining) {
    // sectorSize / 512 is the number of half-kilobyte units per sector, so the final halving
    // yields KB. With 2048-byte sectors, 307200 current and 0 remaining blocks, that is 4 * 307200
    // / 2 = 614400 KB.
    long long kilobytes =
        blocksRemaining < blocksCurrent
            ? static_cast<long long>(sectorSize / 512) * (blocksCurrent - blocksRemaining) / 2
            : 0;
    // Without usable block counts a size of 100 MB is assumed, which also keeps the division below
    // from dividing by zero; the percentage then equals the megabytes.
    if (kilobytes < 1)
        kilobytes = 102400;
    // 102400 is 1024 KB per MB times 100 percent. 300 MB of a 614400 KB disc give 50.
    return static_cast<int>(static_cast<long long>(megabytes) * 102400 / kilobytes);
}

// ---- readcd.

long long CdrecordRuns::run_readcd(long long start, long long count) {
    // Works in two modes. With count 0 it reads a short stretch from start and returns the size
    // its volume descriptor states, or 0 if none turns up. With a positive count it feeds that
    // many sectors to the session's track and returns 0. The held pointer keeps this
    // configuration, and the drive reference taken from it, valid for the whole run.
    std::shared_ptr<const Config> config = Config::current();
    if (config->active().simulation())
        return 0;
    Log& log = Log::instance();
    log.logf(2, "Server::run_readcd(%lld, %lld)", start, count);
    const int writer = ownWriter();
    const WriterInfo& drive = config->writers[writer];
    // The end is exclusive: start 16 and count 100 ask for sectors 16-116. A count of 0 asks for
    // the header stretch instead.
    const long long end = count > 0 ? start + count : start + kHeaderSectors;

    Process readcd(config->toolPath("readcd").cstr());
    readcd.addArg("dev=%s", drive.devArg.cstr());
    readcd.addArg("speed=%d", cdSpeed(drive));
    readcd.addArg("sectors=%lld-%lld", start, end);
    // The dash sends the sectors to standard output, where the watch below picks them up through
    // outputFd().
    readcd.addArg("f=-");
    readcd.logCommandLine();
    const std::string logName = job.toolLogName();
    readcd.setLogFile(logName.c_str());
    readcd.start(nullptr, true);

    // The sector buffer is the stream the session's track is fed from.
    BufferInputStream sector(kSectorSize);
    // Bytes of the current sector received so far. It lives outside the callback because a sector
    // may be split over several wake-ups.
    int filled = 0;
    long long sectorsRead = 0;
    long long size = 0;
    double lastPercent = 0.0;
    ToolRun run(readcd);
    run.setTimeout(kReadcdSilence);
    run.onProgress([&](double percent) { ProgressHint::send(job, percent); });
    // The messages are only recorded; the run lasts as long as the data.
    run.onLine([](const char*) { return ToolRun::Next::Continue; }, false);
    run.watch(
        readcd.outputFd(),
        [&] {
            // Take what the pipe holds before waiting again.
            for (;;) {
                // A pipe read may return less than asked, so each one continues where the last
                // stopped: after 1500 bytes the next asks for 548. Only full sectors are
                // processed.
                const ssize_t n = readcd.readOutput(sector.data() + filled,
                                                    static_cast<size_t>(kSectorSize - filled));
                if (n < 0 && errno == EINTR)
                    continue;
                // The pipe is empty for now; going back to the run lets it wait for more data
                // while messages and the timeout are still served.
                if (n < 0 && errno == EAGAIN)
                    return ToolRun::Next::Continue;
                // End of data or a read error ends the watch. Whether readcd succeeded is decided
                // later by its exit status.
                if (n <= 0)
                    return ToolRun::Next::Close;
                filled += static_cast<int>(n);
                if (filled < kSectorSize)
                    continue;
                filled = 0;
                if (count == 0) {
                    // Once a size is found, later sectors are no longer examined, so a data sector
                    // that happens to begin with byte 1 cannot replace it.
                    const long long stated =
                        size == 0 ? volumeSectors(reinterpret_cast<unsigned char*>(sector.data()))
                                  : -1;
                    if (stated >= 0) {
                        size = stated;
                        log.logf(3, "size = %lld KB", 2 * size);
                        // The identifier is a 32-byte field at offset 40 without a terminator; the
                        // zeroed 33rd byte ends the string for the log.
                        char volumeID[33] = {};
                        memcpy(volumeID, sector.data() + 40, 32);
                        log.logf(3, "volume ID = %s", volumeID);
                    }
                    // The remaining header sectors are still read and dropped, so readcd can
                    // finish its output and exit normally.
                    continue;
                }
                long long consumed = 0;
                job.session().addTrackData(&sector, kSectorSize, consumed);
                ++sectorsRead;
                // count is not 0 here, since that case has already continued the loop. 50 of 200
                // sectors give 25.0.
                const double percent =
                    static_cast<double>(sectorsRead) * 100.0 / static_cast<double>(count);
                // Never falling, so a line goes out after every sector.
                if (percent >= lastPercent) {
                    run.progress(percent);
                    lastPercent = percent;
                }
            }
        },
        nullptr, true);
    // The timeout is raised before the drain and the exit status are reached, so a hung readcd is
    // reported as such.
    if (run.run() == ToolRun::Ending::TimedOut)
        throw new Exception("readcd timeout");
    // What readcd still says about the end of its run.
    while (readcd.nextLine(0)) {
    }
    if (readcd.getResult() != 0)
        throw new Exception("readcd failed");
    return size;
}

// Reads just the first sector of the disc in the writer into a scratch file. The data goes
// straight to that file, so a plain loop over the message lines is enough to follow the run.
void CdrecordRuns::run_readcd() {
    std::shared_ptr<const Config> config = Config::current();
    if (config->active().simulation())
        return;
    Log::instance().log(2, "Server::run_readcd");
    const int writer = ownWriter();
    const WriterInfo& drive = config->writers[writer];
    Process readcd(config->toolPath("readcd").cstr());
    readcd.addArg("dev=%s", drive.devArg.cstr());
    readcd.addArg("speed=%d", cdSpeed(drive));
    // The end is exclusive here too, so this is sector 0 alone.
    readcd.addArg("sectors=0-1");
    // In the daemon's own spool directory, one file per writer: a fixed
    // name in /tmp could be a link planted by anyone.
    readcd.addArg("f=%s/CD-%d-S0", config->active().spoolDir().cstr(), writer);
    readcd.logCommandLine();
    const std::string logName = job.toolLogName();
    readcd.setLogFile(logName.c_str());
    readcd.start(nullptr, false);
    while (readcd.nextLine(kReadcdSilence)) {
    }
    if (readcd.getResult() != 0)
        throw new Exception("readcd failed");
}

// ---- Copies.

void CdrecordRuns::addCdrdaoArguments(Process& cdrdao, const CdrdaoSetup& setup) {
    cdrdao.addArg("copy");
    cdrdao.addArg("-n");
    cdrdao.addArg("--on-the-fly");
    // The configured arguments come after the fixed copy mode and before the options built from
    // the job.
    cdrdao.addArgs(setup.cdrdaoArgs.c_str());
    if (setup.simulate)
        cdrdao.addArg("--simulate");
    // cdrdao takes an option and its value as two arguments, so each pair must stay adjacent:
    // speed 8 goes out as "--speed" and then "8".
    cdrdao.addArg("--speed");
    cdrdao.addArg("%d", setup.speed);
    cdrdao.addArg("-v");
    cdrdao.addArg("2");
    cdrdao.addArg("--source-device");
    // Passed through "%s" so that a percent sign in the device string is not read as a format.
    cdrdao.addArg("%s", setup.sourceDevArg.c_str());
    cdrdao.addArg("--device");
    cdrdao.addArg("%s", setup.targetDevArg.c_str());
}

// Copies from reader to writer without an intermediate image. Every output line goes to the client
// and through the Cdrdao parser, whose progress figures update the status of both drives.
void CdrecordRuns::run_cdrdaoCopy() {
    std::shared_ptr<const Config> config = Config::current();
    // Both drives are checked before any status is changed, so a missing reader does not leave the
    // writer marked as writing.
    const int writer = ownWriter();
    const int reader = readerDrive(job);
    WriterStatus& entry = WriterStatus::at(writer);
    WriterStatus& source = WriterStatus::at(reader);
    entry.writeStartTime = time(nullptr);
    // Shown as a full buffer until the first progress line brings a real fill level.
    entry.fifoPercent = 100;
    entry.percentDone = 0;
    entry.state = WriterStatus::kWriting;
    Log::instance().log(4, "Server::run_cdrdaoCopy");

    CdrdaoSetup setup;
    setup.cdrdaoArgs = config->active().cdrdaoArgs().str();
    // Either switch is enough: the job can ask for a simulation, and the configuration can turn
    // the laser off for all jobs.
    setup.simulate = job.options.laserOff != 0 || !config->laser;
    setup.speed = configuredSpeed();
    setup.sourceDevArg = config->writers[reader].devArg.str();
    setup.targetDevArg = config->writers[writer].devArg.str();
    Process process(config->toolPath("cdrdao").cstr());
    addCdrdaoArguments(process, setup);
    process.logCommandLine();
    const std::string logName = job.toolLogName();
    process.setLogFile(logName.c_str());
    process.start(nullptr, false);

    Cdrdao cdrdao(&entry.medium);
    ToolRun run(process);
    run.onLine([&](const char* line) {
        job.sendLinef("CDRECORD", "%s", line);
        // Must come before lineKind(), which describes the line parsed last.
        cdrdao.parseLine(line);
        if (cdrdao.lineKind() == Cdrdao::kProgress) {
            const int written = cdrdao.writtenMB(), total = cdrdao.totalMB();
            job.sendLinef("HINT", "Track 01: %d of %d", written, total);
            // A total of 0 counts as done, which avoids dividing by zero; 350 of 700 MB give 50.
            entry.percentDone = total == 0 ? 100 : written * 100 / total;
            entry.fifoPercent = cdrdao.bufferFill();
            // Reading and writing advance together in a copy on the fly, so the reader shows the
            // writer's percentage.
            source.percentDone = entry.percentDone.load();
        }
        return ToolRun::Next::Continue;
    });
    run.run();
    // The parser weighs the exit status together with what it saw in the output, so it has to have
    // received all lines first.
    if (!cdrdao.copied(process.getResult()))
        throw new Exception("%s", cdrdao.failureMessage().c_str());
}

// With gracetime 5, speed 16 and the disc left open, the built part reads "gracetime=5 -multi
// speed=16 -v -isosize" and then the node. A gracetime of 0 is passed; only a negative one is left
// out.
void CdrecordRuns::addCopyArguments(Process& cdrecord, const WriteSetup& setup,
                                    const std::string& sourceNode) {
    cdrecord.addArgs(setup.cdrecordArgs.c_str());
    if (setup.burnFree)
        cdrecord.addArg("driveropts=burnfree");
    if (setup.dummy)
        cdrecord.addArg("-dummy");
    if (setup.gracetime >= 0)
        cdrecord.addArg("gracetime=%d", setup.gracetime);
    if (!setup.closeCD)
        cdrecord.addArg("-multi");
    cdrecord.addArg("speed=%d", setup.speed);
    cdrecord.addArg("-v");
    // Applies to the track named after it, so it must stay ahead of the source node.
    cdrecord.addArg("-isosize");
    cdrecord.addArg("%s", sourceNode.c_str());
}

// Copies the master by giving cdrecord the reader's device as its input track. Runs through
// runCdrecord like a normal write, but reports progress for two drives.
void CdrecordRuns::run_cdrecordCopy() {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    const int reader = readerDrive(job);
    WriterStatus& entry = WriterStatus::at(writer);
    WriterStatus& source = WriterStatus::at(reader);
    MediumInfo& medium = entry.medium;
    entry.writeStartTime = time(nullptr);
    entry.fifoPercent = 100;
    entry.percentDone = 0;
    entry.state = WriterStatus::kWriting;
    Log::instance().log(4, "Server::run_cdrecordCopy");

    WriteSetup setup;
    setup.cdrecordArgs = config->active().cdrecordArgs().str();
    // Both are needed: the setting in the configuration and a drive that reported support for it.
    setup.burnFree = config->active().useBurnFree() && entry.burnFreeSupported.load();
    setup.dummy = job.options.laserOff != 0 || !config->laser;
    setup.gracetime = configuredGracetime();
    setup.closeCD = job.options.closeCD != 0;
    setup.speed = configuredSpeed();
    std::unique_ptr<Process> process = cdrecordFor(writer);
    // The reader is opened as a file to read from, so its device node is passed here, not the
    // "dev=" argument that selects a drive.
    addCopyArguments(*process, setup, config->writers[reader].rawDevice.str());
    process->logCommandLine();
    Cdrecord cdrecord(&medium);
    // runCdrecord hands each line to the parser before this callback, so lineKind() already
    // describes the line at hand.
    const int result = runCdrecord(*process, cdrecord, job.toolLogName(), [&](const char* line) {
        job.sendLine("CDRECORD", line);
        if (cdrecord.lineKind() == Cdrecord::kBlocks) {
            sendCapacity(job, medium);
        } else if (cdrecord.lineKind() == Cdrecord::kProgress) {
            sendTrackProgress(job, cdrecord, entry, &source);
        } else if (cdrecord.lineKind() == Cdrecord::kFixating) {
            // Fixation starts its own percentage from 0, and the buffer no longer matters. The
            // reader's entry keeps its last value.
            entry.fifoPercent = 100;
            entry.percentDone = 0;
            entry.state = WriterStatus::kFixating;
            job.sendLine("HINT", "fixating");
        }
    });
    if (result != 0)
        throw new Exception("%s", cdrecord.failureMessage().c_str());
    // Reached only after a successful copy, so the client is not told of a closed disc when the
    // write failed.
    if (medium.singleSession.load() == 1)
        job.sendLine("HINT", "CD was closed");
}

void CdrecordRuns::ejectReader() {
    // Reader and writer are indexes into the same drive table, so the writer's tray routine serves
    // here too.
    moveTray(readerDrive(job), "-eject");
}

// ---- The verify program.

void CdrecordRuns::run_verify(const std::string& source, bool dataSession) {
    // Runs the verify program on the source and the writer's device. The outcome rests on three
    // things gathered from its lines and exit: the number of error lines, the last text line, and
    // the exit status.
    std::shared_ptr<const Config> config = Config::current();
    Log& log = Log::instance();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    const MediumInfo& medium = entry.medium;
    const WriterInfo& drive = config->writers[writer];

    Process verifier(config->toolPath("verify").cstr());
    // A speed of 0 means there is no usable value, so the program is left to choose its own.
    if (cdSpeed(drive) > 0)
        verifier.addArg("maxSpeed=%d", cdSpeed(drive));
    verifier.addArg("%s", source.c_str());
    verifier.addArg("%s", drive.rawDevice.cstr());
    verifier.logCommandLine();
    const std::string logName = job.toolLogName();
    verifier.setLogFile(logName.c_str());
    verifier.start(nullptr, false);

    int errors = 0;
    std::string lastLine;
    bool cancelled = false;
    ToolRun run(verifier);
    run.onProgress([&](double percent) {
        ProgressHint::send(job, percent, ProgressHint::Form::Whole, &entry);
    });
    run.onLine([&](const char* line) {
        if (*line)
            job.sendLinef("Dvlverify", "%s", line);
        int megabytes, found;
        // Both numbers must match for a line to count as progress, as in "120 MB, 0". Such lines
        // leave lastLine alone, so it keeps the last real message.
        if (sscanf(line, "%d MB, %d", &megabytes, &found) == 2) {
            run.progress(verifyPercent(megabytes, medium.sectorSize, medium.blocksCurrent,
                                       medium.blocksRemaining));
        } else if (strncmp(line, "error:", 6) == 0) {
            if (config->logLevel < 5)
                log.log(2, line);
            lastLine = line;
            ++errors;
        } else if (*line) {
            lastLine = line;
        }
        // The client's cancel is looked for between the program's lines.
        if (!cancelled && job.isCommandCancelled()) {
            log.log(5, "cancelling Dvlverify...");
            // The program may run with other rights: cancel falls back to its
            // cancel file. It stops soon; its last lines are still read.
            verifier.cancel();
            cancelled = true;
        }
        return ToolRun::Next::Continue;
    });
    run.run();
    const int result = verifier.getResult();
    // Tested before the cancel flag, so errors already found in a data session are raised even
    // after a cancel. For other sessions error lines alone do not fail the run; the exit status
    // decides.
    if (errors > 0 && dataSession)
        throw new Exception("%d verify errors", errors);
    // An empty drive: the disc went away, nothing to hold against it.
    if (lastLine.find("No medium found") != std::string::npos)
        cancelled = true;
    if (cancelled || result == 0)
        return;
    throw new Exception("%s", lastLine.empty() ? "verify failed" : lastLine.c_str());
}
