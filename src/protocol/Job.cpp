// The burn job flow: blank and burnSession (in several copies on several
// writers at once), and the image streamed to the client. The jobs reserve a
// writer through the writer queues, wait for a usable disc, run the
// recording layer's tools in order, report each stage with a HINT line,
// eject, record the outcome in the history files and free the writer.
#include "protocol/Job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/Edition.h"
#include "protocol/History.h"
#include "protocol/JobRecord.h"
#include "protocol/JobRecordSink.h"
#include "protocol/JobSink.h"
#include "protocol/MediumInfo.h"
#include "protocol/NameRules.h"
#include "protocol/RecordingTools.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Session.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"

namespace {

// How long waitForMedium looks for input between two probes of the disc:
// 5 s, unless the daemon's environment shortens it for tests with
// DRAVNEL_MEDIUM_POLL_MS (1 to 5000 milliseconds; any other value is ignored).
int initialMediumPoll() {
    return static_cast<int>(
        ConnectionLimits::millisecondsFromEnvironment("DRAVNEL_MEDIUM_POLL_MS", 5000, 5000));
}

std::atomic<int> mediumPollMilliseconds{initialMediumPoll()};

const char* const kMedia[] = {"CD",     "CD-R",  "CD-RW",  "DVD",     "DVD-R",
                              "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R DL"};

int ownWriter() {
    int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    return own;
}

void replaceFirst(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
}

std::shared_ptr<WriterQueues> requireQueues() {
    std::shared_ptr<WriterQueues> queues = RuntimeObjects::writerQueues();
    if (!queues)
        throw new Exception("No writer available!");
    return queues;
}

// What the threads of one burnSession share: which parts have finished.
struct PartsState {
    std::mutex lock;  // guards `finished`; a leaf lock
    std::condition_variable changed;
    std::vector<bool> finished;
};

// Drops a failure that is not passed on; the daemon's Exception travels by
// pointer and is deleted here.
void deleteIfOurs(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (Exception* e) {
        delete e;
    } catch (...) {
    }
}

}  // namespace

// One further writer's part of a multi-copy job. Deletes itself when done.
class Job::Worker : public Thread {
public:
    Worker(Job& job, int queueId, int slot, std::shared_ptr<PartsState> parts)
        : job(job), queueId(queueId), slot(slot), parts(std::move(parts)) {}

    void run() override {
        try {
            job.burnOnWriter(queueId);
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            Log::instance().logf(1, "exception: %s", owned->message.cstr());
        } catch (const std::exception& e) {
            Log::instance().logf(1, "exception: %s", e.what());
        }
        // The job may be gone once the flag is seen: nothing touches it after.
        std::lock_guard<std::mutex> guard(parts->lock);
        parts->finished[static_cast<size_t>(slot)] = true;
        parts->changed.notify_all();
    }

private:
    Job& job;
    const int queueId;
    const int slot;
    std::shared_ptr<PartsState> parts;
};

Job::Job(JobSink& sink, std::shared_ptr<Edition> edition, Owner who, const Options& given,
         Session* session)
    : options(given),
      owner(std::move(who)),
      protocolSink(sink),
      policy(std::move(edition)),
      spoolSession(session),
      accepted(given),
      sinkInUse(&sink) {
    recordingTools = policy->toolsFor(*this);
}

Job::~Job() = default;

void Job::setMediumPollMilliseconds(int milliseconds) {
    mediumPollMilliseconds = milliseconds;
}

RecordingTools& Job::tools() {
    if (!recordingTools)
        throw new Exception("Internal error: no recording tools");
    return *recordingTools;
}

Session& Job::session() const {
    if (!spoolSession)
        throw new Exception("no open session");
    return *spoolSession;
}

Options Job::settings() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return accepted;
}

void Job::acceptSettings(const std::function<void(Options&)>& change) {
    std::lock_guard<std::mutex> guard(settingsLock);
    change(accepted);
}

std::string Job::toolLogName() {
    std::atomic<int>& counter = owner.toolRuns ? *owner.toolRuns : toolRunCounter;
    const int run = ++counter;
    return NameRules::toolLogName(Config::current()->active().logDir().str(),
                                  NameRules::shown(owner.userId), owner.startTime, run);
}

// ---- Reports.

JobSink& Job::currentSink() const {
    return *sinkInUse.load();
}

void Job::sendLine(const char* name, const std::string& text) {
    currentSink().line(name, text);
}

void Job::sendLinef(const char* name, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    currentSink().line(name, text);
}

void Job::sendCode(int code, const std::string& text, int level) {
    currentSink().code(code, text, level);
}

void Job::replyOK(const std::string& text) {
    currentSink().finished(text);
}

bool Job::sendFramed(const char* bytes, size_t size) {
    return currentSink().framed(bytes, size);
}

bool Job::isCommandCancelled() {
    return currentSink().cancelRequested();
}

void Job::detach(std::shared_ptr<JobRecord> given, const std::string& finalText) {
    std::lock_guard<std::mutex> guard(detachLock);
    if (offline)
        return;
    // A job without a client reports into its record already.
    if (!protocolSink.hasClient()) {
        offline = true;
        return;
    }
    if (!finalText.empty())
        protocolSink.finished(finalText);
    protocolSink.detach();
    // A record is found by its user's name: only a logged-in user's job is
    // under theirs; others under a name no login has ("/" never is in one).
    const std::string user = owner.loggedIn ? NameRules::shown(owner.userId)
                                            : "/" + NameRules::shown(owner.userId);
    std::shared_ptr<JobRecord> kept = given ? given : JobRecords::create(user, "burn");
    recordSink = std::make_unique<JobRecordSink>(std::move(kept));
    sinkInUse = recordSink.get();
    offline = true;
}

std::shared_ptr<JobRecord> Job::record() const {
    std::lock_guard<std::mutex> guard(detachLock);
    if (recordSink)
        return static_cast<JobRecordSink&>(*recordSink).record();
    if (!protocolSink.hasClient())
        return static_cast<JobRecordSink&>(protocolSink).record();
    return nullptr;
}

// ---- Waiting.

void Job::rankChanged(int rank) {
    sendLinef("HINT", "rank %d", rank);
}

bool Job::waitCancelled(int milliseconds) {
    if (!detached())
        policy->sendWriterStates(currentSink());
    return currentSink().queueWaitEnds(*this, milliseconds);
}

void Job::sendReservationNotice() {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    const std::string medium = options.medium.empty() ? "CD-R" : options.medium;
    FILE* notice = fopen(config->noticeFile.cstr(), "re");
    if (!notice) {
        sendLine("INFO", "Please insert a " + medium + "!");
        return;
    }
    char piece[1024];
    while (fgets(piece, sizeof piece, notice)) {
        std::string line = piece;
        replaceFirst(line, "\n", "");
        replaceFirst(line, "%d", std::to_string(config->waitForCD));
        replaceFirst(line, "$reservedMinutes", std::to_string(config->waitForCD));
        replaceFirst(line, "$writerNo", std::to_string(writer + 1));
        replaceFirst(line, "$writerType", config->writers[writer].name.str());
        if (medium.rfind("DVD", 0) == 0)
            replaceFirst(line, "CD-R(W)", medium);
        sendLine("INFO", line);
    }
    fclose(notice);
}

void Job::waitForMedium() {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    Log& log = Log::instance();
    if (config->active().ejectOnReservation())
        tools().eject();
    entry.medium.reset();
    const time_t deadline = time(nullptr) + static_cast<time_t>(config->waitForCD) * 60;
    entry.reservationDeadline = deadline;
    sendReservationNotice();
    if (settings().burnOffline) {
        // The client may go away now; the job goes on, and its record hears
        // of the reservation.
        detach(nullptr, "burning offline");
    }
    sendLine("HINT", "writer reserved");
    log.logf(2, "writer reserved - waiting for %s",
             options.medium.empty() ? "medium" : options.medium.c_str());

    bool timedOut = false;
    for (;;) {
        // Another part of the job may have seen the client cancel.
        if (cancelSeen)
            break;
        if (tools().noDisc(true) == 0 && policy->isMediumOK(*this))
            break;
        if (currentSink().discWaitEnds(*this, mediumPollMilliseconds.load()))
            cancelSeen = true;
        timedOut = time(nullptr) > deadline;
        if (cancelSeen || timedOut)
            break;
    }
    if (cancelSeen)
        throw new Exception("reservation cancelled");
    if (timedOut) {
        tools().loadTray();
        throw new Exception("reservation timeout");
    }
    sendLine("HINT", "CD detected");
}

// ---- blank.

void Job::blankDisc(const std::string& commandText) {
    const std::string text = commandText + " ";
    const char* type = text.find(" all ") != std::string::npos       ? "all"
                       : text.find(" fast ") != std::string::npos    ? "fast"
                       : text.find(" session ") != std::string::npos ? "session"
                                                                     : "help";
    std::shared_ptr<const Config> config = Config::current();
    std::shared_ptr<WriterQueues> queues = requireQueues();
    cancelSeen = false;
    queues->runOnWriter(*this, owner.number * 100, [&](int) {
        try {
            waitForMedium();
            tools().readATIP();
            policy->readTOC(*this);
            sendLine("HINT", "cdrecord started");
            policy->blank(*this, type);
            WriterStatus::at(ownWriter()).percentDone = 100;
            policy->readTOC(*this);
            if (config->active().ejectOnDone())
                tools().eject();
        } catch (Exception*) {
            ejectAfterFailure(*config);
            throw;
        }
        Log::instance().log(3, "cdrecord success");
        replyOK("cdrecord success");
    });
}

void Job::ejectAfterFailure(const Config& config) {
    try {
        if (tools().noDisc(false) == 0 && config.active().ejectOnDone())
            tools().eject();
    } catch (Exception* cleanup) {
        delete cleanup;
    }
}

// ---- burnSession.

void Job::burnSession() {
    jobStartTime = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(countLock);
        copiesToWrite = options.copies;
        copiesWritten = 0;
    }
    // On the starting thread, before any worker: also ends an audio track
    // still being converted.
    if (!session().firstTrack())
        throw new Exception("empty session");
    // A track its decoder left short is no track to burn.
    if (!session().conversionFailure().empty())
        throw new Exception("%s", session().conversionFailure().c_str());
    std::shared_ptr<WriterQueues> queues = requireQueues();

    const std::string medium = options.medium.empty() ? "CD-R" : options.medium;
    const int speed = options.speed == 0 ? 1 : options.speed;
    int eligible = 0;
    for (const char* known : kMedia)
        if (medium == known)
            eligible = queues->eligibleWriters(medium, speed);
    const int parallel = std::max(1, std::min(options.copies, eligible));

    auto parts = std::make_shared<PartsState>();
    parts->finished.assign(static_cast<size_t>(parallel), false);
    cancelSeen = false;
    setParts(parallel);
    for (int t = 1; t < parallel; ++t) {
        auto* worker = new Worker(*this, owner.number * 100 + t, t, parts);
        if (worker->start() != 0) {
            delete worker;
            std::lock_guard<std::mutex> guard(parts->lock);
            parts->finished[static_cast<size_t>(t)] = true;
        }
    }
    // The workers use this object until they end: no way out of here
    // leaves before them, whatever fails on this thread.
    Exception* failure = nullptr;
    std::exception_ptr otherFailure;
    try {
        burnOnWriter(owner.number * 100);
    } catch (Exception* e) {
        failure = e;
    } catch (...) {
        otherFailure = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> guard(parts->lock);
        parts->finished[0] = true;
        const auto allDone = [&] {
            for (bool done : parts->finished)
                if (!done)
                    return false;
            return true;
        };
        while (!allDone()) {
            // The other parts may still wait for a writer or a disc; a
            // cancel or a vanished client must reach them.
            guard.unlock();
            try {
                if (currentSink().othersRunningWatch(*this))
                    cancelSeen = true;
            } catch (...) {
                // The connection failed: the other parts end as on a cancel,
                // and the first failure is the job's.
                if (!failure && !otherFailure)
                    otherFailure = std::current_exception();
                else
                    deleteIfOurs(std::current_exception());
                cancelSeen = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            guard.lock();
        }
    }
    setParts(0);
    if (otherFailure) {
        delete failure;
        std::rethrow_exception(otherFailure);
    }
    if (failure)
        throw failure;
    replyOK("cdrecord success");
}

bool Job::partNoLongerWanted() {
    if (cancelSeen)
        return true;
    // The copy count means something only while a multi-copy job runs.
    if (partsRunning.load() <= 1)
        return false;
    std::lock_guard<std::mutex> guard(countLock);
    return copiesToWrite <= 0;
}

void Job::burnOnWriter(int queueId) {
    std::shared_ptr<const Config> config = Config::current();
    std::shared_ptr<WriterQueues> queues = requireQueues();
    queues->runOnWriter(*this, queueId, [&](int writer) {
        WriterStatus::at(writer).writeStartTime = time(nullptr);
        struct AfterCopies {
            Job& job;
            const Config& config;
            int writer;
            ~AfterCopies() {
                try {
                    if (job.tools().noDisc(false) == 0 && config.active().ejectOnDone())
                        job.tools().eject();
                } catch (Exception* e) {
                    delete e;
                } catch (const std::exception& e) {
                    // Nothing may leave a destructor; the job's own failure
                    // is already on its way.
                    Log::instance().logf(1, "exception: %s", e.what());
                }
                WriterStatus::at(writer).state = WriterStatus::kFree;
                if (config.removeSessions && !config.imageOnTheFly)
                    (void)truncate(config.writers[writer].imageFile.cstr(), 0);
            }
        } after{*this, *config, writer};
        burnCopies();
    });
}

void Job::burnCopies() {
    std::shared_ptr<const Config> config = Config::current();
    Log& log = Log::instance();
    for (;;) {
        // A cancelled job starts no further copy on any writer.
        if (cancelSeen)
            return;
        {
            std::lock_guard<std::mutex> guard(countLock);
            if (copiesToWrite <= 0)
                return;
            --copiesToWrite;
        }
        const std::vector<std::string> tracks = session().trackPaths();
        const std::string firstTrack = tracks.empty() ? "" : tracks.front();
        const bool data = File::isDirectory(firstTrack);
        std::string types =
            data ? "S"
            : firstTrack.size() >= 4 && firstTrack.compare(firstTrack.size() - 4, 4, ".wav") == 0
                ? "A"
                : "I";
        std::string tool = "cdrecord";
        try {
            waitForMedium();
            const int writer = ownWriter();
            if (WriterStatus::at(writer).medium.getMediumType().rfind("DVD", 0) == 0) {
                tool = "growisofs";
                types += "D";
                dvdMode = data ? 1 : 2;
                policy->writeDVD(*this);
            } else {
                if (options.blankTOC) {
                    sendLine("HINT", "blanking TOC");
                    policy->blank(*this, "fast");
                }
                if (data) {
                    sendLine("HINT", "making image");
                    tools().run_mkisofs();
                    sendLine("HINT", "image ready");
                }
                sendLine("HINT", "cdrecord started");
                tools().run_cdrecord();
            }
            if (options.verify)
                verify();
            writeSessionRecord(types, "OK");
            if (config->active().ejectOnDone())
                tools().eject();
            if (options.copies <= 1) {
                log.logf(3, "%s success", tool.c_str());
            } else {
                int copy;
                {
                    std::lock_guard<std::mutex> guard(countLock);
                    copy = ++copiesWritten;
                }
                sendCode(101, tool + " success (copy " + std::to_string(copy) + ")", 3);
            }
        } catch (Exception* e) {
            try {
                policy->readTOC(*this);
            } catch (Exception* ignored) {
                delete ignored;
            }
            try {
                writeSessionRecord(types, e->message.str());
            } catch (Exception* ignored) {
                delete ignored;
            }
            log.logError(e->message.cstr());
            throw;
        }
    }
}

// ---- History lines.

void Job::writeSessionRecord(const std::string& types, const std::string& result) {
    History::writeSessionRecord(*this, types, result);
}

// ---- createImage.

void Job::createImage() {
    // On the starting thread, before any worker: also ends an audio track
    // still being converted.
    if (!session().firstTrack())
        throw new Exception("empty session");
    tools().createISOImage();
}
