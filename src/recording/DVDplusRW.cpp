/*
 * Drives growisofs, dvd+rw-format and dvd+rw-mediainfo for the writer the calling thread holds. A
 * run takes a snapshot of the configuration, marks the writer's WriterStatus entry, builds a
 * Process and lets ToolRun feed the tool's lines to a parser, whose findings go to the client as
 * hints and into that entry. The format and the blank share runWithPercent, while growisofs needs
 * a richer line handler of its own. writeDVD ties the steps together: it formats first where
 * needed, then repeats growisofs while the drive cannot be opened. Failures leave as Exception
 * pointers, which the catching side has to delete.
 */
#include "recording/DVDplusRW.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/Job.h"
#include "protocol/MediumInfo.h"
#include "protocol/RecordingTools.h"
#include "protocol/Session.h"
#include "protocol/WriterStatus.h"
#include "recording/CdrecordRuns.h"
#include "recording/DvdToolsOutput.h"
#include "recording/GrowisofsOutput.h"
#include "recording/Mkisofs.h"
#include "recording/ProgressHint.h"
#include "recording/ToolRun.h"

namespace {

// A lone "/" stays as it is, while "/data/video//" becomes "/data/video", so a name can be
// appended with one slash between.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Creates `path` and its missing parents with mode 0700.
void makeDirectories(const std::string& path) {
    // The search starts at index 1 so that the leading slash does not give an empty first part:
    // "/tmp/Dravnel/blank" is made as "/tmp", "/tmp/Dravnel" and then the full path. A part that
    // exists already is passed over; any other error ends the walk without a report to the caller.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        if (at == std::string::npos)
            return;
    }
}

// Starts the write or blank of `entry`: the DVD's assumed size, state `state`.
void beginRun(WriterStatus& entry, int state, bool withBlocks) {
    entry.fifoPercent = 100;
    entry.percentDone = 0;
    entry.state = state;
    // The format passes false here, which leaves the block counts from earlier in place.
    if (withBlocks) {
        entry.medium.blocksTotal = GrowisofsOutput::kDvdSectors;
        entry.medium.blocksCurrent = GrowisofsOutput::kDvdSectors;
    }
    entry.writeStartTime = time(nullptr);
}

}  // namespace

void DVDplusRW::runWithPercent(Job& job, Process& process, const char* timeoutText,
                               WriterStatus& entry,
                               const std::function<std::optional<double>(const char*)>& percentOf) {
    ToolRun run(process);
    run.setTimeout(GrowisofsOutput::kLineTimeout);
    run.onProgress([&](double percent) {
        ProgressHint::send(job, percent, ProgressHint::Form::Fraction, &entry);
    });
    // The line goes to the client before it is parsed, so lines without a percentage are passed on
    // too. An empty optional means that the line says nothing about progress.
    run.onLine([&](const char* line) {
        job.sendLinef("MKISOFS", "%s", line);
        if (const std::optional<double> percent = percentOf(line))
            run.progress(*percent);
        return ToolRun::Next::Continue;
    });
    // Only silence is a timeout; any other failure travels as it is.
    if (run.run() == ToolRun::Ending::TimedOut)
        throw new Exception("%s", timeoutText);
}

std::unique_ptr<RecordingTools> DVDplusRW::toolsFor(Job& job) {
    return std::make_unique<CdrecordRuns>(job);
}

// A negative index is turned into an exception here, so callers can use the result as an index
// without a check of their own.
int DVDplusRW::ownWriter() {
    const int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    return own;
}

// ---- The media the writers take.

std::string DVDplusRW::supportedMedia(const WriterTable& writers) {
    std::string text;
    for (int i = 0; i < writers.count; ++i) {
        const WriterInfo& w = writers[i];
        const struct {
            const char* type;
            int speed;
        } types[] = {{"DVD-R", w.speedDVDR},     {"DVD-RW", w.speedDVDRW},
                     {"DVD+R", w.speedDVDplusR}, {"DVD+RW", w.speedDVDplusRW},
                     {"DVD-RAM", w.speedDVDRAM}, {"DVD+R DL", w.speedDVDplusRDL}};
        for (const auto& t : types) {
            // The separator belongs to the search key, which keeps a type from being found inside
            // a longer one: with "DVD-RW, " in the text, "DVD-R, " is still missing and gets
            // added. A type that an earlier writer brought in is found and not repeated.
            const std::string entry = std::string(t.type) + ", ";
            if (t.speed != 0 && text.find(entry) == std::string::npos)
                text += entry;
        }
    }
    // Drops the separator after the last type: "DVD-R, DVD+R, " with 14 characters is cut to 12.
    // With no DVD type at all the text stays empty.
    if (text.size() > 2)
        text.resize(text.size() - 2);
    return text;
}

std::string DVDplusRW::getSupportedMedia() {
    const std::string text = supportedMedia(Config::current()->writers);
    Log::instance().logf(5, "getSupportedMedia(): <%s>", text.c_str());
    return text;
}

void DVDplusRW::checkMediumSupport(const std::string& medium) {
    if (!Config::current()->active().DVDSupport())
        throw new Exception("%s support disabled!", medium.c_str());
    // The comma added to both sides lets the last type match as well and keeps "DVD-R" from
    // matching a list that has just "DVD-RW".
    if ((getSupportedMedia() + ",").find(medium + ",") != std::string::npos)
        return;
    throw new Exception("No %s writer available!", medium.c_str());
}

// ---- Blanking.

void DVDplusRW::blank(Job& job, const std::string& blankType) {
    const Options& options = job.options;
    if (options.medium != "DVD-RW" && options.medium != "DVD+RW") {
        Edition::blank(job, blankType);
        return;
    }
    // The shared pointer keeps this configuration alive for the whole run, even if another one
    // becomes current meanwhile.
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    beginRun(entry, WriterStatus::kBlanking, true);
    job.sendLine("HINT", "growisofs started");
    Log::instance().logf(3, "DVDplusRW::run_cdrecordBlank %s", blankType.c_str());

    const std::string node = config->writers[writer].rawDevice.str();
    Process process(config->toolPath("growisofs").cstr());
    process.addArg("-Z");
    // Type "all" overwrites the disc with zeros, which takes a full write. Any other type writes a
    // new file system from an empty directory, so that directory has to exist before growisofs
    // starts.
    if (blankType == "all") {
        process.addArg("%s=/dev/zero", node.c_str());
    } else {
        makeDirectories(kBlankDirectory);
        process.addArg("%s", node.c_str());
        process.addArg("%s", kBlankDirectory);
    }
    process.addArg("-use-the-force-luke");
    // Either switch is enough for a dry run: the job's own laserOff or a configuration with the
    // laser disabled.
    if (options.laserOff || !config->laser)
        process.addArg("-dry-run");
    // A speed below 1 adds no option, which leaves the choice to growisofs.
    if (options.speed >= 1)
        process.addArg("-speed=%d", options.speed);
    const std::string logName = job.toolLogName();
    process.setLogFile(logName.c_str());
    process.logCommandLine();
    process.start(nullptr, false);
    // The total that byteProgress also delivers is not used; the whole percent is widened to the
    // double that runWithPercent expects.
    runWithPercent(job, process, "growisofs timeout", entry, [](const char* line) {
        long long percent, total;
        if (!GrowisofsOutput::byteProgress(line, percent, total))
            return std::optional<double>();
        return std::optional<double>(static_cast<double>(percent));
    });
    const int result = process.getResult();
    if (result != 0) {
        Log::instance().logf(1, "result of growisofs = %d", result);
        // Exit code 1 fails the command; other non-zero codes are just logged.
        if (result == 1)
            throw new Exception("growisofs failed");
    }
}

// ---- Writing.

void DVDplusRW::writeDVD(Job& job) {
    const Options& options = job.options;
    const int writer = ownWriter();
    const MediumInfo& medium = WriterStatus::at(writer).medium;
    // A requested format is forced. Without a request, a blank DVD+RW or DVD-RW is formatted
    // unforced, and other media go straight to the write. This stands before the loop, so a retry
    // does not format again.
    if (options.format) {
        run_DVDplusRW_format(job, true);
    } else if (medium.blank.load() == 1) {
        const std::string type = medium.getMediumType();
        if (type == "DVD+RW" || type == "DVD-RW")
            run_DVDplusRW_format(job, false);
    }
    for (int attempt = 1;; ++attempt) {
        // Declared inside the loop so that each attempt starts without a cause; a value left from
        // the attempt before could otherwise trigger a retry for an unrelated failure.
        GrowisofsOutput::Failure cause = GrowisofsOutput::Failure::None;
        try {
            growisofs(job, cause);
            return;
        } catch (Exception* e) {
            // A busy writer gets two more chances.
            if (cause != GrowisofsOutput::Failure::UnableToOpen || attempt >= 3)
                throw;
            delete e;
            Log::instance().logf(3, "DVDplusRW::writeDVD() retry %d", attempt);
        }
    }
}

void DVDplusRW::growisofs(Job& job, GrowisofsOutput::Failure& cause) {
    const Options& options = job.options;
    std::shared_ptr<const Config> config = Config::current();
    Log& log = Log::instance();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    MediumInfo& medium = entry.medium;
    // Mode 0 copies the reader's disc, mode 2 writes the first track path as an image, and the
    // remaining case gives growisofs the bare device. Mode 1 has the image built while it is
    // written.
    const int mode = job.dvdMode.load();
    const int readerDrive = job.readerDrive.load();
    std::string track;
    if (mode != 0) {
        const std::vector<std::string> tracks = job.session().trackPaths();
        track = tracks.empty() ? "" : tracks.front();
    }
    const std::string label = mode == 0 ? "copy" : track;
    beginRun(entry, WriterStatus::kWriting, true);
    job.sendLine("HINT", "growisofs started");
    log.logf(3, "ServerElite::growisofs %s", label.c_str());

    const std::string node = config->writers[writer].rawDevice.str();
    const bool restart = options.blankTOC || options.format;
    // Locals are destroyed in reverse order, so the tree has to be declared before the process to
    // be removed after it.
    ImageTree tree;  // outlives growisofs, which runs the image builder in it
    Process process(config->toolPath("growisofs").cstr());
    // "-M" adds a session to what is on the disc, "-Z" starts the disc anew. Mode 1 on a medium
    // not marked blank, with neither blankTOC nor format set, gives "-M"; changing one of these
    // conditions gives "-Z".
    process.addArg(mode == 1 && !restart && medium.blank.load() != 1 ? "-M" : "-Z");
    if (mode == 2) {
        process.addArg("%s=%s", node.c_str(), track.c_str());
    } else if (mode == 0) {
        // The reader's index comes from the job and is checked against the table before it is
        // used.
        if (readerDrive < 0 || readerDrive >= config->writers.count)
            throw new Exception("Internal error: Has no reader");
        process.addArg("%s=%s", node.c_str(), config->writers[readerDrive].rawDevice.cstr());
    } else {
        process.addArg("%s", node.c_str());
    }
    process.addArg(restart ? "-use-the-force-luke=notray,tty" : "-use-the-force-luke=notray");
    if (options.laserOff || !config->laser)
        process.addArg("-dry-run");
    if (config->active().overburnSupport())
        process.addArg("-overburn");
    if (options.speed >= 1)
        process.addArg("-speed=%d", options.speed);
    if (options.dvdVideo) {
        const std::string base = withoutTrailingSlashes(track);
        if (File::isDirectory(base + "/VIDEO_TS") || File::isDirectory(base + "/video_ts"))
            process.addArg("-dvd-video");
    }
    // growisofs runs the same image builder as the daemon.
    process.setEnvironment("MKISOFS", config->toolPath("mkisofs").str());
    // Mode 1 hands the prepared process to startMkisofs instead of starting it here, so arguments
    // and environment must be complete by this point. The returned tree goes into the outer
    // variable to last through the run.
    if (mode == 1) {
        tree = Mkisofs::startMkisofs(job, process, true);
    } else {
        process.logCommandLine();
        const std::string logName = job.toolLogName();
        process.setLogFile(logName.c_str());
        process.start(nullptr, false);
    }

    GrowisofsOutput output(node);
    // Seeded with the entry's counts, because the handler below copies the parser's values back
    // after each line it continues from.
    output.blocksTotal = medium.blocksTotal;
    output.blocksCurrent = medium.blocksCurrent;
    output.blocksRemaining = medium.blocksRemaining;
    ToolRun run(process);
    // Given as a function because the limit can change while the lines are examined; a copied
    // value would miss that.
    run.setTimeout([&] { return output.timeoutSeconds; });
    run.onLine([&](const char* line) {
        job.sendLinef("MKISOFS", "%s", line);
        const GrowisofsOutput::Effects effects = output.examine(line);
        // A line that ends the run has already gone to the client, but it no longer touches the
        // tray flag, the state or the counts.
        if (output.stopRequested())
            return ToolRun::Next::Stop;
        if (output.trayReloaded)
            job.trayLoaded = false;
        if (effects.fixating)
            entry.state = WriterStatus::kFixating;
        for (const GrowisofsOutput::Hint& hint : effects.hints) {
            if (hint.percent)
                ProgressHint::send(
                    job, *hint.percent,
                    hint.wholePercent ? ProgressHint::Form::Whole : ProgressHint::Form::Fraction);
            else
                job.sendLine("HINT", hint.text);
        }
        if (effects.percentDone) {
            entry.percentDone = *effects.percentDone;
            // In a copy, progress reported by the builder also describes the reading drive, so its
            // entry follows along.
            if (effects.fromBuilder && mode == 0 && readerDrive >= 0)
                WriterStatus::at(readerDrive).percentDone = *effects.percentDone;
        }
        medium.blocksCurrent = output.blocksCurrent;
        medium.blocksRemaining = output.blocksRemaining;
        if (output.kilobytesWritten)
            medium.kilobytesWritten = *output.kilobytesWritten;
        return ToolRun::Next::Continue;
    });
    const ToolRun::Ending ending = run.run();
    // Set before the first throw below, since writeDVD reads it in its catch block to decide on a
    // retry.
    cause = output.failure();
    // A stop caused by a line is checked first, so its specific message wins over the general
    // timeout.
    if (output.stopRequested())
        throw new Exception("%s", output.failureMessage(process.getResult()).c_str());
    if (ending == ToolRun::Ending::TimedOut) {
        // A limit still at kLineTimeout means silence during the normal write, which is a failure.
        // A different limit means the parser had already moved on to the closing phase.
        if (output.timeoutSeconds == GrowisofsOutput::kLineTimeout)
            throw new Exception("growisofs timeout");
        // Silent while closing the disc: the write itself is done.
        log.log(3, "growisofs silent after the lead-out: taken as finished");
    }
    // A DVD sector holds 2 KB, so doubling turns sectors into kilobytes: 1000 blocks are sent as
    // 2000. The hint goes out before the exit code is looked at.
    job.sendLinef("HINT", "capacity %d %d %d", 2 * output.blocksTotal, 2 * output.blocksCurrent,
                  2 * output.blocksRemaining);
    log.logf(4, "blocks0 = %d, blocks1 = %d, blocks2 = %d", output.blocksTotal,
             output.blocksCurrent, output.blocksRemaining);
    const int result = process.getResult();
    if (result != 0) {
        log.logf(1, "result of growisofs = %d", result);
        const std::string failure = output.failureMessage(result);
        // An empty message marks a non-zero exit code that is not taken as a failure; it stays in
        // the log.
        if (!failure.empty())
            throw new Exception("%s", failure.c_str());
    }
}

// ---- Formatting and the medium query.

void DVDplusRW::run_DVDplusRW_format(Job& job, bool force) {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    // The format is shown under the writing state, and without the assumed DVD size.
    beginRun(entry, WriterStatus::kWriting, false);
    job.sendLine("HINT", "dvd-format started");
    Log::instance().log(3, "ServerElite::run_DVDplusRW_format");

    Process process(config->toolPath("dvd+rw-format").cstr());
    if (force)
        process.addArg("-force");
    process.addArg("%s", config->writers[writer].rawDevice.cstr());
    const std::string logName = job.toolLogName();
    process.setLogFile(logName.c_str());
    process.logCommandLine();
    process.start(nullptr, false);
    runWithPercent(job, process, "run_DVDplusRW_format timeout", entry, [](const char* line) {
        double percent;
        if (!DvdToolsOutput::formattingPercent(line, percent))
            return std::optional<double>();
        return std::optional<double>(percent);
    });
    // dvd+rw-format says 0 even when it could not open the drive: the write
    // that follows finds out whether the disc is usable.
    const int result = process.getResult();
    if (result != 0)
        Log::instance().logf(1, "result of dvd+rw-format = %d", result);
}

void DVDplusRW::run_DVDplusRW_mediainfo(Job& job) {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    MediumInfo& medium = WriterStatus::at(writer).medium;
    // A simulated writer has no disc to ask, so the medium the job wants is taken as inserted. The
    // blank flag keeps its earlier value on this path.
    if (config->active().simulation()) {
        const std::string wanted = job.settings().medium;
        if (!wanted.empty())
            medium.setMediumType(wanted);
        return;
    }
    Log::instance().log(3, "ServerElite::run_DVDplusRW_mediainfo");
    Process process(config->toolPath("dvd+rw-mediainfo").cstr());
    process.addArg("%s", config->writers[writer].rawDevice.cstr());
    const std::string logName = job.toolLogName();
    process.setLogFile(logName.c_str());
    process.logCommandLine();
    process.start(nullptr, false);
    DvdToolsOutput::MediaInfo info;
    ToolRun run(process);
    run.setTimeout(GrowisofsOutput::kLineTimeout);
    run.onLine([&](const char* line) {
        info.line(line);
        // Stored as soon as a line has named the type; if none does, the type known before stays.
        if (info.mediumType)
            medium.setMediumType(*info.mediumType);
        return ToolRun::Next::Continue;
    });
    if (run.run() == ToolRun::Ending::TimedOut)
        throw new Exception("run_DVDplusRW_mediainfo timeout");
    // Written once the tool has ended, when the parser has seen the last line. A timeout throws
    // before this and leaves the old flag.
    medium.blank = info.blank;
    const int result = process.getResult();
    if (result != 0)
        Log::instance().logf(1, "result of dvd+rw-mediainfo = %d", result);
}
