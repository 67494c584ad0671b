/*
 * Runs cdrecord as a child process for one job: writing, blanking, disc queries and tray moves.
 * Each operation works on the writer the calling thread holds, so a writer must be reserved first.
 * A command line is built, and the child's output goes line by line into a Cdrecord parser, which
 * can fill the writer's MediumInfo and ask for a stop. Writing and blanking have their own ToolRun
 * loops with progress for the client, while the short runs share runCdrecord. run_cdrecord wraps
 * the single write in a retry loop steered by the parser's failure.
 */
#include "recording/CdrecordRuns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/LineReader.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/Connection.h"
#include "protocol/Job.h"
#include "protocol/MediumInfo.h"
#include "protocol/Session.h"
#include "protocol/WriterStatus.h"
#include "recording/Cdrecord.h"
#include "recording/Mkisofs.h"
#include "recording/ProgressHint.h"
#include "recording/ToolRun.h"

namespace {

constexpr int kSchedulerPriority = 97;
// The counter is compared with > before it is raised, so silent calls at counts 0 to 599 are
// answered with true and the one at 600 with false.
constexpr int kMaxSilentFixationSeconds = 599;
constexpr int kNoDiscAttempts = 20;

// Sleeps `seconds` tool-timeout seconds (shortened in tests).
void pause(int seconds) {
    std::this_thread::sleep_for(LineReader::getTimeoutUnit() * seconds);
}

}  // namespace

CdrecordRuns::CdrecordRuns(Job& job) : job(job) {}

// Looks the writer up by thread, not by job, so it must be called on the thread that reserved the
// writer. Exceptions here are thrown as pointers, and whoever catches one has to delete it.
int CdrecordRuns::ownWriter() const {
    int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    return own;
}

// Returns -1 while the setting still has its default value. The argument builders leave out
// gracetime= for a negative value, so cdrecord then applies its own grace time.
int CdrecordRuns::configuredGracetime() {
    std::shared_ptr<const Config> config = Config::current();
    const ConfigItem& item = config->item(config->itemIndex("gracetime"));
    const int value = config->active().gracetime();
    return ConfigItem::sameValue(item.activeValue, item.defaultValue) ? -1 : value;
}

int CdrecordRuns::configuredSpeed() const {
    return job.options.speed > 0 ? job.options.speed : Config::current()->active().defaultSpeed();
}

// ---- Image building, delegated to the image builder.

void CdrecordRuns::run_mkisofs() {
    Mkisofs::run_mkisofs(job);
}

void CdrecordRuns::createISOImage() {
    Mkisofs::createISOImage(job);
}

// ---- Writing.

void CdrecordRuns::run_cdrecord() {
    // This part of the job writes with its own copy of the options: a
    // closed rewrite changes neither the other parts' writes nor the
    // connection's later jobs.
    Options options = job.options;
    // A power calibration failure is retried after attempts 1 and 2, so a disc is tried at most
    // three times for it. The closed rewrite is granted on attempt 1 only. Other failures leave
    // the loop as an exception at once.
    for (int attempt = 1;; ++attempt) {
        // A failed power calibration is a fault of the disc or the drive the
        // operator should see at the usual log level; a closed rewrite is not.
        int retryLevel = 3;
        // Each attempt needs a fresh parser: the stop cause and the first failed command are never
        // reset inside one, so a reused parser would report the old failure again.
        Cdrecord parser(&WriterStatus::at(ownWriter()).medium);
        if (run_cdrecord2(options, parser))
            return;
        const Cdrecord::Failure failure = parser.failure();
        if (failure == Cdrecord::Failure::PowerCalibration && attempt < 3) {
            retryLevel = 2;
            eject();
            loadTray();
        } else if (failure == Cdrecord::Failure::NoRoomForSession && attempt == 1) {
            // With closeCD set, addWriteArguments leaves out -multi, so the second write asks for
            // no room for a further session.
            options.closeCD = 1;
        } else {
            // The message can contain text printed by cdrecord, so it is passed as an argument: a
            // percent sign in it must not be read as a format.
            throw new Exception("%s", parser.failureMessage().c_str());
        }
        Log::instance().logf(retryLevel, "Server::run_cdrecord() retry %d", attempt);
    }
}

// Returns a process that is not yet started and belongs to the caller, who adds the action's
// arguments. The same writer number indexes config->writers and the WriterStatus table.
std::unique_ptr<Process> CdrecordRuns::cdrecordFor(int writer) {
    std::shared_ptr<const Config> config = Config::current();
    auto process = std::make_unique<Process>(config->toolPath("cdrecord").cstr());
    process->addArg("dev=%s", config->writers[writer].devArg.cstr());
    return process;
}

// Runs the process to its end and returns its exit status without judging it; only a stop
// requested by the parser becomes an exception. The optional callback sees a line after the parser
// did, so it may ask the parser about that very line, as readTOC does. A line that causes the stop
// does not reach the callback.
int CdrecordRuns::runCdrecord(Process& process, Cdrecord& parser, const std::string& logName,
                              const std::function<void(const char*)>& line) {
    process.setLogFile(logName.c_str());
    process.start(nullptr, false);
    ToolRun run(process);
    run.onLine([&](const char* text) {
        parser.parseLine(text);
        if (parser.stopRequested())
            return ToolRun::Next::Stop;
        if (line)
            line(text);
        return ToolRun::Next::Continue;
    });
    run.run();
    const int result = process.getResult();
    if (parser.stopRequested())
        throw new Exception("%s", parser.failureMessage().c_str());
    return result;
}

// Collects everything the command line depends on into plain values, so that addWriteArguments
// needs neither the configuration nor the job. The options come as a parameter because
// run_cdrecord may have changed its copy for a closed rewrite.
CdrecordRuns::WriteSetup CdrecordRuns::writeSetup(int writer, const Options& options) {
    std::shared_ptr<const Config> config = Config::current();
    WriterStatus& entry = WriterStatus::at(writer);
    WriteSetup setup;
    setup.cdrecordArgs = config->active().cdrecordArgs().str();
    setup.overburn = options.overburn != 0;
    setup.overburnSupportArgs = config->active().overburnSupportArgs().str();
    setup.dao = options.dao != 0;
    setup.wantsTAO = config->active().cdrecordWantsTAO();
    // Both the configuration and the drive must agree. burnFreeSupported is true in a cleared
    // entry and follows the driver flags line once readTOC has seen one.
    setup.burnFree = config->active().useBurnFree() && entry.burnFreeSupported.load();
    // Either side can turn the laser off: the job's option or the configuration. A job cannot turn
    // it on when the configuration has it off.
    setup.dummy = options.laserOff != 0 || !config->laser;
    setup.gracetime = configuredGracetime();
    setup.closeCD = options.closeCD != 0;
    setup.speed = options.speed > 0 ? options.speed : Config::current()->active().defaultSpeed();
    setup.imageOnTheFly = config->imageOnTheFly;
    setup.imageSectors = entry.medium.imageSizeSectors;
    setup.imageFile = config->writers[writer].imageFile.str();
    setup.cdText = options.useInfFiles != 0;
    setup.tracks = job.session().trackPaths();
    if (setup.tracks.empty())
        throw new Exception("empty session");
    // The first track alone decides the payload of the whole session. The directory test comes
    // first, so a directory named music.wav is still written as data.
    if (File::isDirectory(setup.tracks[0]))
        setup.payload = WriteSetup::kData;
    else if (setup.tracks[0].find(".wav") != std::string::npos)
        setup.payload = WriteSetup::kAudio;
    else
        setup.payload = WriteSetup::kImage;
    return setup;
}

void CdrecordRuns::addWriteArguments(Process& cdrecord, const WriteSetup& setup) {
    cdrecord.addArgs(setup.cdrecordArgs.c_str());
    // Overburn brings its own configured arguments and therefore excludes -tao, even when the
    // configuration wants it. A DAO job gets no -tao either.
    if (setup.overburn) {
        cdrecord.addArgs(setup.overburnSupportArgs.c_str());
    } else if (!setup.dao && setup.wantsTAO) {
        cdrecord.addArg("-tao");
    }
    if (setup.burnFree)
        cdrecord.addArg("driveropts=burnfree");
    if (setup.dummy)
        cdrecord.addArg("-dummy");
    if (setup.gracetime >= 0)
        cdrecord.addArg("gracetime=%d", setup.gracetime);
    if (!setup.closeCD)
        cdrecord.addArg("-multi");
    cdrecord.addArg("speed=%d", setup.speed);
    // The parser lives on the verbose output: block counts, track sizes and progress lines come
    // from it.
    cdrecord.addArg("-v");
    switch (setup.payload) {
        case WriteSetup::kData:
            if (setup.imageOnTheFly) {
                // A stream on standard input has no length cdrecord could look up, so the size is
                // given in sectors and must be known before this point. -waiti makes cdrecord wait
                // for that input before it opens the drive, which lets mkisofs read an earlier
                // session from the same drive first.
                cdrecord.addArg("tsize=%ds", setup.imageSectors);
                cdrecord.addArg("-waiti");
                // Short images are padded up to 512 sectors: an image of 300 sectors gets
                // tsize=300s and padsize=212s. From 512 sectors on there is no padding.
                if (setup.imageSectors < 512)
                    cdrecord.addArg("padsize=%ds", 512 - setup.imageSectors);
                cdrecord.addArg("-data");
                cdrecord.addArg("-");
            } else {
                cdrecord.addArg("-data");
                cdrecord.addArg("%s", setup.imageFile.c_str());
            }
            break;
        case WriteSetup::kAudio:
            cdrecord.addArg("-pad");
            if (setup.dao)
                cdrecord.addArg("-dao");
            // -useinfo makes cdrecord take the track details from the .inf files that go with the
            // audio files, and -text writes them as CD-Text.
            if (setup.cdText) {
                cdrecord.addArg("-text");
                cdrecord.addArg("-useinfo");
            }
            for (const std::string& track : setup.tracks)
                cdrecord.addArg("%s", track.c_str());
            break;
        case WriteSetup::kImage:
            cdrecord.addArg("-data");
            cdrecord.addArg("padsize=64s");
            for (const std::string& track : setup.tracks)
                cdrecord.addArg("%s", track.c_str());
            break;
    }
}

// Sends the disc's total, current and usable size in kilobytes. With 2048-byte sectors k is 4, so
// each block counts as 2. For 359849 blocks total and current and 353811 remaining, the
// first-session allowance of 11250 leaves 342561 blocks, and the hint reads "capacity 719698
// 719698 685122".
void CdrecordRuns::sendCapacity(Job& job, const MediumInfo& medium) {
    const int k = medium.sectorSize.load() / 512;
    const int total = medium.blocksTotal, current = medium.blocksCurrent;
    const int allowance =
        current == total ? Cdrecord::kFirstSessionAllowance : Cdrecord::kLaterSessionAllowance;
    // A nearly full disc can have fewer blocks left than the allowance; it is then shown with 0
    // usable, not a negative size.
    const int usable = std::max(0, medium.blocksRemaining.load() - allowance);
    job.sendLinef("HINT", "capacity %d %d %d", total * k / 2, current * k / 2, usable * k / 2);
}

void CdrecordRuns::sendTrackProgress(Job& job, const Cdrecord& cdrecord, WriterStatus& entry,
                                     WriterStatus* source) {
    int written, total;
    cdrecord.getProgress(written, total);
    // The track number in the hint is fixed because the figures cover all tracks. With tracks of
    // 11 and 40 MB, the first done and 3 MB of the second written, it reports 14 of 51, which is
    // 27 percent.
    job.sendLinef("HINT", "Track 01: %d of %d", written, total);
    entry.percentDone = total == 0 ? 100 : written * 100 / total;
    entry.fifoPercent = cdrecord.fifo();
    // A second entry, when given, shows the same percentage; a plain write passes null.
    if (source)
        source->percentDone = entry.percentDone.load();
}

// Turns silent seconds into a percentage capped at 100. A first session at speed 8 on a disc that
// is not erasable is estimated at 25 seconds, so 5 silent seconds give 20 percent.
int CdrecordRuns::fixationPercent(int silentSeconds, int estimate) {
    if (estimate <= 0)
        estimate = 240;
    return std::min(100, silentSeconds * 100 / estimate);
}

// Makes one write attempt. True means that cdrecord ended with status 0, no stop was requested and
// the device was not given up; after false the caller finds the reason in the parser it passed in.
// A timeout and a failed image builder are thrown instead, so run_cdrecord does not retry them.
bool CdrecordRuns::run_cdrecord2(const Options& options, Cdrecord& cdrecord) {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    MediumInfo& medium = entry.medium;
    Log& log = Log::instance();
    // The gauges are reset before the state changes, so another thread that sees kWriting does not
    // see the figures of an earlier step.
    entry.fifoPercent = 100;
    entry.percentDone = 0;
    entry.state = WriterStatus::kWriting;
    entry.writeStartTime = time(nullptr);
    log.log(4, "Server::run_cdrecord2");

    const WriteSetup setup = writeSetup(writer, options);
    std::unique_ptr<Process> process = cdrecordFor(writer);
    addWriteArguments(*process, setup);
    // This must come before the first line is parsed: otherwise the "may not fit" warning would be
    // remembered and would stop the write at the last chance to quit.
    cdrecord.setOverburn(setup.overburn);

    // On the fly the image builder's standard output is cdrecord's input.
    ImageTree builderTree;  // outlives the builder
    std::unique_ptr<Process> builder;
    if (setup.payload == WriteSetup::kData && setup.imageOnTheFly) {
        builder = std::make_unique<Process>(config->toolPath("mkisofs").cstr());
        // The builder starts before cdrecord because its output descriptor becomes cdrecord's
        // input below.
        builderTree = Mkisofs::startMkisofs(job, *builder, true);
        sched_param priority{};
        priority.sched_priority = kSchedulerPriority;
        // Real-time scheduling helps the builder keep cdrecord's input filled on a busy machine.
        // Setting it usually needs privileges, so the configured helper program is tried next. If
        // that fails too, the write goes on at normal priority with a log entry.
        if (sched_setscheduler(builder->getPid(), SCHED_RR, &priority) != 0) {
            Process scheduler(config->active().setSchedulerPath().cstr());
            scheduler.addArg("%d", static_cast<int>(builder->getPid()));
            scheduler.addArg("RR");
            scheduler.addArg("%d", kSchedulerPriority);
            if (scheduler.run() != 0)
                log.logf(2, "Cannot set mkisofs scheduler to RR %d", kSchedulerPriority);
        }
        // The duplicate gives cdrecord's input a descriptor separate from the builder's own, and
        // close-on-exec keeps it from leaking into other programs started meanwhile.
        process->setInput(fcntl(builder->outputFd(), F_DUPFD_CLOEXEC, 0));
    }

    process->logCommandLine();
    const std::string logName = job.toolLogName();
    process->setLogFile(logName.c_str());
    process->start(nullptr, false);

    int silentSeconds = 0;
    int deviceErrors = 0;
    int lineNumber = 0;
    bool ending = false;
    // Decides between the one-second and the 3600-second timeout. Once the percentage has reached
    // 100 there is no estimate left to advance, so the long timeout applies again.
    auto fixatingSilently = [&] {
        return entry.state.load() == WriterStatus::kFixating && entry.percentDone.load() <= 99;
    };
    ToolRun run(*process);
    // A silent fixation is watched second by second, to show its estimate.
    run.setTimeout([&] { return fixatingSilently() ? 1 : 3600; });
    run.onProgress([&](double percent) {
        ProgressHint::send(job, percent, ProgressHint::Form::Whole, &entry);
    });
    // Called when cdrecord has been quiet for one timeout. Only a fixation may be quiet, and its
    // percentage is then advanced by one estimated second.
    run.onSilence([&] {
        if (entry.state.load() != WriterStatus::kFixating ||
            silentSeconds > kMaxSilentFixationSeconds)
            return false;
        ++silentSeconds;
        const int percent = fixationPercent(silentSeconds, cdrecord.fixationEstimate());
        run.progress(percent);
        if (percent > 99)
            log.logf(5, "Fixating percent = %d", percent);
        else
            log.debug("fixating", "percent = %d", percent);
        return true;
    });
    // The builder's messages are only counted, in the debug log.
    int builderLine = 0;
    if (builder && builder->errorFd() >= 0) {
        // The builder's error output has to be drained: a full pipe would block mkisofs and starve
        // cdrecord of data.
        run.watch(
            builder->errorFd(),
            [&] {
                // One wake-up may bring several lines. Those already in the buffer would not make
                // the descriptor readable again, so the loop takes them all.
                do {
                    if (!builder->nextLine(0))
                        return ToolRun::Next::Close;
                    log.debug("imageOTF", "mkisofs %d", ++builderLine);
                } while (builder->hasBufferedLine());
                return ToolRun::Next::Continue;
            },
            [&] {
                return !(entry.state.load() == WriterStatus::kFixating &&
                         entry.percentDone.load() < 100);
            });
    }
    run.onLine([&](const char* line) {
        // The count covers the silence since the last line, so output during the fixation starts
        // the estimate again from 0.
        silentSeconds = 0;
        // The parser comes first because lineKind below describes the line it parsed last. A line
        // that requests a stop is not passed on to the client.
        cdrecord.parseLine(line);
        if (cdrecord.stopRequested())
            return ToolRun::Next::Stop;
        log.debug("imageOTF", "cdrecord %d", ++lineNumber);
        job.sendLine("CDRECORD", line);
        if (cdrecord.lineKind() == Cdrecord::kBlocks) {
            sendCapacity(job, medium);
        } else if (cdrecord.lineKind() == Cdrecord::kProgress) {
            sendTrackProgress(job, cdrecord, entry, nullptr);
        } else if (cdrecord.lineKind() == Cdrecord::kFixating) {
            entry.fifoPercent = 100;
            // The write usually leaves the percentage near or at 100. Without this reset
            // fixatingSilently would be false and the fixation would be waited out under the long
            // timeout with no estimate shown.
            entry.percentDone = 0;
            entry.state = WriterStatus::kFixating;
            job.sendLine("HINT", "fixating");
        } else if (cdrecord.lineKind() == Cdrecord::kFixationDone) {
            run.progress(100);
            log.logf(
                5, "Fixating speed = %d%s%s, estimated = %d", medium.writeSpeed.load(),
                medium.erasable.load() ? ", RW" : "",
                medium.blocksCurrent.load() == medium.blocksTotal.load() ? ", first session" : "",
                cdrecord.fixationEstimate());
        } else if (cdrecord.lineKind() == Cdrecord::kDeviceLost) {
            // The first ten lost-device lines are only counted. The eleventh triggers one device
            // rescan, and the twelfth ends the run; `ending` then makes it a failure whatever exit
            // status cdrecord returns.
            ++deviceErrors;
            if (deviceErrors == 11)
                rescanDevices(writer);
            if (deviceErrors >= 12) {
                ending = true;
                return ToolRun::Next::Stop;
            }
        }
        return ToolRun::Next::Continue;
    });
    if (run.run() == ToolRun::Ending::TimedOut)
        throw new Exception("cdrecord timeout");
    const bool written = process->getResult() == 0 && !ending && !cdrecord.stopRequested();
    if (builder) {
        // The image builder is judged by its own status: one that died
        // early leaves cdrecord a short stream, which it may well pad and
        // write as a good disc. When cdrecord failed, its own failure is the
        // one to report, and a builder still writing is stopped.
        builder->closeOutput();
        if (!written)
            builder->cancel();
        const int builderResult = builder->getResult();
        if (written && builderResult != 0)
            throw new Exception("%s", Mkisofs::failureText(builderResult).c_str());
    }
    // The parser sets singleSession from cdrecord's own starting line, so the hint follows what
    // cdrecord announced and not what the options asked for.
    if (written && medium.singleSession.load() == 1)
        job.sendLine("HINT", "CD was closed");
    return written;
}

// ---- Blanking.

void CdrecordRuns::addBlankArguments(Process& cdrecord, const std::string& blankType, int gracetime,
                                     int speed) {
    cdrecord.addArg("blank=%s", blankType.c_str());
    if (gracetime >= 0)
        cdrecord.addArg("gracetime=%d", gracetime);
    cdrecord.addArg("speed=%d", speed);
    cdrecord.addArg("-v");
}

// Estimates the seconds of a blanking run and adds a fifth as margin. At speed 4 a fast blank
// gives 240 / 4 + 9 = 69, so 82 seconds; a full blank of 359849 blocks gives 1208, so 1449.
// Without a block count the result is 5760 at any speed.
int CdrecordRuns::blankEstimate(const std::string& blankType, int blocksTotal, int speed) {
    if (speed <= 0)
        speed = 1;
    int estimate;
    if (blankType.find("fast") != std::string::npos)
        estimate = 240 / speed + 9;
    else if (blocksTotal > 0)
        estimate = blocksTotal / 75 / speed + 9;
    else
        estimate = 4800;
    return estimate * 12 / 10;
}

// Returns normally only after a successful blank; a stop, a nonzero exit status or the type "help"
// raises an exception and leaves the medium's blank flag as it was.
void CdrecordRuns::run_cdrecordBlank(const std::string& blankType) {
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    MediumInfo& medium = entry.medium;
    entry.fifoPercent = 100;
    entry.percentDone = 0;
    entry.state = WriterStatus::kBlanking;
    Log::instance().log(4, "Server::run_cdrecordBlank");

    std::unique_ptr<Process> process = cdrecordFor(writer);
    addBlankArguments(*process, blankType, configuredGracetime(), configuredSpeed());
    process->logCommandLine();
    const std::string logName = job.toolLogName();
    process->setLogFile(logName.c_str());
    process->start(nullptr, false);
    Cdrecord cdrecord(&medium);
    const auto started = std::chrono::steady_clock::now();
    ToolRun run(*process);
    run.onProgress([&](double percent) {
        ProgressHint::send(job, percent, ProgressHint::Form::Fraction, &entry);
    });
    // Blanking prints nothing for minutes: each silent second shows the
    // estimate instead.
    run.setTimeout(1);
    run.onSilence([&] {
        // Elapsed time is counted in tool-timeout units, not real seconds, so that a unit
        // shortened for tests speeds up the estimate as well. With a unit of 10 ms, half a real
        // second counts as 50.
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
            (static_cast<double>(LineReader::getTimeoutUnit().count()) / 1000.0);
        // Computed anew at each silence because the parser may have learned the block count or the
        // speed since; an unknown speed of 0 is taken as 1.
        const int estimate = blankEstimate(blankType, medium.blocksTotal, medium.writeSpeed);
        const double percent = elapsed * 100.0 / estimate;
        // The estimate stops at 99 percent; 100 is sent only after the exit status has confirmed
        // the blank.
        run.progress(percent >= 100 ? 99.0 : percent);
        return true;
    });
    run.onLine([&](const char* line) {
        cdrecord.parseLine(line);
        if (cdrecord.stopRequested())
            return ToolRun::Next::Stop;
        job.sendLine("CDRECORD", line);
        return ToolRun::Next::Continue;
    });
    run.run();
    // The type "help" is refused only after the run, so the client has by then received cdrecord's
    // listing of the types as CDRECORD lines.
    const int result = process->getResult();
    // The listing of the blank types is no blank, whatever cdrecord's status.
    if (blankType == "help")
        throw new Exception("no blank type given (all, fast or session)");
    if (result != 0 || cdrecord.stopRequested())
        throw new Exception("%s", cdrecord.failureMessage().c_str());
    run.progress(100.0);
    medium.blank = 1;
}

// ---- Medium queries and tray moves.

void CdrecordRuns::readATIP() {
    const int writer = ownWriter();
    Log::instance().log(5, "Server::readATIP()");
    std::unique_ptr<Process> process = cdrecordFor(writer);
    process->addArg("-atip");
    Cdrecord parser(&WriterStatus::at(writer).medium);
    runCdrecord(*process, parser, job.toolLogName());
}

// Refreshes two facts: whether the disc is blank, meaning that no track line was printed, and
// whether the drive supports BURN-Free, which writeSetup reads later. Without a driver flags line
// the earlier BURN-Free value stays.
void CdrecordRuns::readTOC() {
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    Log& log = Log::instance();
    log.log(5, "Server::readTOC() start");
    std::unique_ptr<Process> process = cdrecordFor(writer);
    process->addArg("-toc");
    Cdrecord parser(&entry.medium);
    runCdrecord(*process, parser, job.toolLogName(), [&](const char*) {
        if (parser.lineKind() == Cdrecord::kDriverFlags)
            entry.burnFreeSupported = parser.burnFreeDriver();
    });
    const int blank = parser.trackSeen() ? 0 : 1;
    entry.medium.blank = blank;
    log.logf(5, "Server::readTOC() isBlank = %d", blank);
}

void CdrecordRuns::readMsinfo() {
    const int writer = ownWriter();
    MediumInfo& medium = WriterStatus::at(writer).medium;
    std::unique_ptr<Process> process = cdrecordFor(writer);
    process->addArg("-msinfo");
    Cdrecord parser(&medium);
    int start = 0, next = 0;
    bool matched = false;
    // Each line overwrites the result, so the last line printed is the one that decides.
    runCdrecord(*process, parser, job.toolLogName(),
                [&](const char* line) { matched = sscanf(line, "%d,%d", &start, &next) == 2; });
    // A failed match may still have stored the first number, so both are reset. 0 and 0 then stand
    // for no earlier session.
    if (!matched)
        start = next = 0;
    if (start > next)
        throw new Exception("invalid session offset");
    medium.lastSessionStart = start;
    medium.nextWritableAddress = next;
    // Sectors of 2048 bytes are sent as kilobytes: 0,11702 becomes "msinfo 0 23404".
    job.sendLinef("HINT", "msinfo %d %d", 2 * start, 2 * next);
}

// Returns 0 when the drive reports ready and 1 otherwise. A drive that is becoming ready is asked
// again after two seconds, up to 20 attempts in all. With openTray set, a closed tray found empty
// is opened before 1 is returned.
int CdrecordRuns::noDisc(bool openTray) {
    const int writer = ownWriter();
    Log& log = Log::instance();
    for (int attempt = 1; attempt <= kNoDiscAttempts; ++attempt) {
        std::unique_ptr<Process> process = cdrecordFor(writer);
        process->addArg("-inq");
        process->addArg("-V");
        // A new parser per attempt keeps old sense data out of the answer, and the null medium
        // leaves what is known of the disc unchanged.
        Cdrecord cdrecord(nullptr);
        const int result = runCdrecord(*process, cdrecord, job.toolLogName());
        if (cdrecord.noSuchDevice())
            rescanDevices(writer);
        log.debug("Server::noDisc()", "1 %d", result);
        if (result == 0 && cdrecord.unitReady())
            return 0;
        log.debug("Server::noDisc()", "2");
        if (cdrecord.noMedium() && cdrecord.trayClosed()) {
            // An empty closed tray is believed only on a second look, since a drive may report no
            // medium shortly after the tray closes.
            if (attempt == 1) {
                log.debug("Server::noDisc()", "5");
                pause(1);
                continue;
            }
            if (openTray)
                eject();
        }
        log.debug("Server::noDisc()", "3");
        if (cdrecord.becomingReady()) {
            log.debug("Server::noDisc()", "4");
            pause(2);
            continue;
        }
        return 1;
    }
    return 1;
}

// Asks for the tray state first, so that a tray already open and empty is left alone.
void CdrecordRuns::eject() {
    const int writer = ownWriter();
    try {
        std::unique_ptr<Process> process = cdrecordFor(writer);
        process->addArg("-inq");
        process->addArg("-V");
        Cdrecord probe(nullptr);
        runCdrecord(*process, probe, job.toolLogName());
        // Open and empty already.
        if (probe.noMediumTrayOpen())
            return;
    } catch (Exception* e) {
        // A failed probe is no reason to give up: the exception is dropped and the eject is tried
        // anyway.
        delete e;
    }
    moveTray(writer, "-eject");
}

void CdrecordRuns::loadTray() {
    moveTray(ownWriter(), "-load");
}

// The parser is there only to catch failures that end a run. The exit status is not passed on, so
// a caller that must know whether the tray moved has to ask the drive, as noDisc does.
void CdrecordRuns::moveTray(int writer, const char* direction) {
    std::unique_ptr<Process> process = cdrecordFor(writer);
    process->addArg("%s", direction);
    Cdrecord parser(nullptr);
    runCdrecord(*process, parser, job.toolLogName());
}

// Does something only for a writer whose raw device name contains scd0. The helper's result is not
// looked at; the pause afterwards gives the device time to come back before the next command.
void CdrecordRuns::rescanDevices(int writer) {
    std::shared_ptr<const Config> config = Config::current();
    if (config->writers[writer].rawDevice.str().find("scd0") == std::string::npos)
        return;
    Log& log = Log::instance();
    log.log(3, "running DvlrootGate -scsi...");
    Process gate(config->active().rootGatePath().cstr());
    gate.addArg("-scsi");
    gate.run();
    log.log(5, "running DvlrootGate -scsi... done");
    pause(3);
}
