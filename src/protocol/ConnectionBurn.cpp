// The burn job flow: blank, burnSession (in several copies on several
// writers at once) and createImage. The jobs reserve a writer through the
// writer queues, wait for a usable disc, run the recording layer's tools in
// order, report each stage with a HINT line, eject, record the outcome in the
// history files and free the writer.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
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
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/History.h"
#include "protocol/MediumInfo.h"
#include "protocol/RecordingTools.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Connection.h"
#include "protocol/Session.h"
#include "protocol/TimeText.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"

namespace {

// How long waitForMedium looks for input between two probes of the disc:
// 5 s, unless the daemon's environment shortens it for tests with
// DRAVNEL_MEDIUM_POLL_MS (1 to 5000 milliseconds; any other value is ignored).
int initialMediumPoll() {
    return static_cast<int>(
        Connection::millisecondsFromEnvironment("DRAVNEL_MEDIUM_POLL_MS", 5000, 5000));
}

std::atomic<int> mediumPollMilliseconds{initialMediumPoll()};

// Guards the copy counts of every multi-writer job (level 4; nothing is
// taken while it is held).
std::mutex jobCountMutex;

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
struct JobState {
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
class Connection::Worker : public Thread {
public:
    Worker(Connection& server, int queueId, int slot, std::shared_ptr<JobState> job)
        : server(server), queueId(queueId), slot(slot), job(std::move(job)) {}

    void run() override {
        try {
            server.burnOnWriter(queueId);
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            Log::instance().logf(1, "exception: %s", owned->message.cstr());
        } catch (const std::exception& e) {
            Log::instance().logf(1, "exception: %s", e.what());
        }
        // The server may be gone once the flag is seen: nothing touches it after.
        std::lock_guard<std::mutex> guard(job->lock);
        job->finished[static_cast<size_t>(slot)] = true;
        job->changed.notify_all();
    }

private:
    Connection& server;
    const int queueId;
    const int slot;
    std::shared_ptr<JobState> job;
};

void Connection::setMediumPollMilliseconds(int milliseconds) {
    mediumPollMilliseconds = milliseconds;
}

void Connection::setRecordingTools(std::unique_ptr<RecordingTools> installed) {
    tools = std::move(installed);
}

RecordingTools& Connection::recordingTools() {
    if (!tools)
        throw new Exception("Internal error: no recording tools");
    return *tools;
}

// ---- The tool runs, as the recording layer provides them.

int Connection::noDisc(bool openTray) {
    return recordingTools().noDisc(openTray);
}

void Connection::eject() {
    recordingTools().eject();
}

void Connection::loadTray() {
    recordingTools().loadTray();
}

void Connection::readATIP() {
    recordingTools().readATIP();
}

void Connection::readTOC() {
    recordingTools().readTOC();
}

void Connection::readMsinfo() {
    recordingTools().readMsinfo();
}

void Connection::run_mkisofs() {
    recordingTools().run_mkisofs();
}

void Connection::run_cdrecord() {
    recordingTools().run_cdrecord();
}

void Connection::run_cdrecordBlank(const std::string& blankType) {
    recordingTools().run_cdrecordBlank(blankType);
}

bool Connection::isMediumOK() {
    Log& log = Log::instance();
    log.log(5, "Server::isMediumOK()");
    if (!options.rejectWithoutUserID)
        return true;
    // Only this disc's TOC tells: one that cannot be read leaves the disc
    // unknown, never blank as the disc before may have been.
    MediumInfo& medium = WriterStatus::at(ownWriter()).medium;
    try {
        readTOC();
    } catch (Exception* e) {
        delete e;
        medium.blank = -1;
    }
    if (medium.blank.load() == 1)
        return true;
    log.log(5, "not empty -> eject");
    sendLine("HINT", "not empty -> eject");
    eject();
    return false;
}

// ---- Waiting for a disc.

void Connection::sendReservationNotice() {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    const std::string medium = options.medium.empty() ? "CD-R" : options.medium;
    FILE* notice = fopen(config->noticeFile.cstr(), "re");
    if (!notice) {
        sendLine("INFO", "Please insert a " + medium + "!");
        return;
    }
    char piece[kLineSize];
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

void Connection::waitForMedium() {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    Log& log = Log::instance();
    if (config->active().ejectOnReservation())
        eject();
    entry.medium.reset();
    const time_t deadline = time(nullptr) + static_cast<time_t>(config->waitForCD) * 60;
    entry.reservationDeadline = deadline;
    sendReservationNotice();
    if (options.burnOffline) {
        // The client may go away now; the job goes on.
        replyOK("burning offline");
        detached = true;
    } else {
        sendLine("HINT", "writer reserved");
    }
    log.logf(2, "writer reserved - waiting for %s",
             options.medium.empty() ? "medium" : options.medium.c_str());

    const bool connectionThread = Thread::currentThread() == ownerThread;
    bool cancelled = false;
    bool timedOut = false;
    for (;;) {
        // Another part of the job may have seen the client cancel.
        if (cancelSeen) {
            cancelled = true;
            break;
        }
        if (noDisc(true) == 0 && isMediumOK())
            break;
        const int pollMs = mediumPollMilliseconds.load();
        if (options.burnOffline || !connectionThread) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
            if (!options.burnOffline && filterCancel(false))
                cancelSeen = true;
        } else {
            const bool input = inputReady(pollMs);
            if (filterCancel(input))
                cancelSeen = true;
        }
        cancelled = cancelSeen;
        timedOut = time(nullptr) > deadline;
        if (cancelled || timedOut)
            break;
    }
    if (cancelled)
        throw new Exception("reservation cancelled");
    if (timedOut) {
        loadTray();
        throw new Exception("reservation timeout");
    }
    sendLine("HINT", "CD detected");
}

// ---- blank.

void Connection::blankDisc(const std::string& commandText) {
    const std::string text = commandText + " ";
    const char* type = text.find(" all ") != std::string::npos       ? "all"
                       : text.find(" fast ") != std::string::npos    ? "fast"
                       : text.find(" session ") != std::string::npos ? "session"
                                                                     : "help";
    std::shared_ptr<const Config> config = Config::current();
    std::shared_ptr<WriterQueues> queues = requireQueues();
    cancelSeen = false;
    queues->runOnWriter(*this, connectionNumber * 100, [&](int) {
        try {
            waitForMedium();
            readATIP();
            readTOC();
            sendLine("HINT", "cdrecord started");
            run_cdrecordBlank(type);
            WriterStatus::at(ownWriter()).percentDone = 100;
            readTOC();
            if (config->active().ejectOnDone())
                eject();
        } catch (Exception*) {
            ejectAfterFailure(*config);
            throw;
        }
        Log::instance().log(3, "cdrecord success");
        replyOK("cdrecord success");
    });
}

void Connection::ejectAfterFailure(const Config& config) {
    try {
        if (noDisc(false) == 0 && config.active().ejectOnDone())
            eject();
    } catch (Exception* cleanup) {
        delete cleanup;
    }
}

// ---- burnSession.

void Connection::burnSession() {
    jobStartTime = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(jobCountMutex);
        copiesToWrite = options.copies;
        copiesWritten = 0;
    }
    requireSession();
    // On the connection thread, before any worker: also ends an audio track
    // still being converted.
    if (!session->firstTrack())
        throw new Exception("empty session");
    // A track its decoder left short is no track to burn.
    if (!session->conversionFailure().empty())
        throw new Exception("%s", session->conversionFailure().c_str());
    std::shared_ptr<WriterQueues> queues = requireQueues();

    const std::string medium = options.medium.empty() ? "CD-R" : options.medium;
    const int speed = options.speed == 0 ? 1 : options.speed;
    int eligible = 0;
    for (const char* known : kMedia)
        if (medium == known)
            eligible = queues->eligibleWriters(medium, speed);
    const int parallel = std::max(1, std::min(options.copies, eligible));

    auto job = std::make_shared<JobState>();
    job->finished.assign(static_cast<size_t>(parallel), false);
    cancelSeen = false;
    writersInJob = parallel;
    for (int t = 1; t < parallel; ++t) {
        auto* worker = new Worker(*this, connectionNumber * 100 + t, t, job);
        if (worker->start() != 0) {
            delete worker;
            std::lock_guard<std::mutex> guard(job->lock);
            job->finished[static_cast<size_t>(t)] = true;
        }
    }
    // The workers use this object until they end: no way out of here
    // leaves before them, whatever fails on this thread.
    Exception* failure = nullptr;
    std::exception_ptr otherFailure;
    try {
        burnOnWriter(connectionNumber * 100);
    } catch (Exception* e) {
        failure = e;
    } catch (...) {
        otherFailure = std::current_exception();
    }
    {
        std::unique_lock<std::mutex> guard(job->lock);
        job->finished[0] = true;
        const auto allDone = [&] {
            for (bool done : job->finished)
                if (!done)
                    return false;
            return true;
        };
        while (!allDone()) {
            // The other parts may still wait for a writer or a disc; a
            // cancel or a vanished client must reach them.
            guard.unlock();
            try {
                watchClientWhileWaiting();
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
    writersInJob = 0;
    if (otherFailure) {
        delete failure;
        std::rethrow_exception(otherFailure);
    }
    if (failure)
        throw failure;
    replyOK("cdrecord success");
}

void Connection::watchClientWhileWaiting() {
    constexpr int kWatchMilliseconds = 200;
    if (detached || linePending || cancelSeen || !inputReady(kWatchMilliseconds)) {
        if (detached || linePending || cancelSeen)
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMilliseconds));
        return;
    }
    if (!readCommandLine()) {
        Log::instance().log(3, "Server::burnSession: client gone, job cancelled");
        cancelSeen = true;
        return;
    }
    if (forwardToJobPart(lineBuffer))
        return;
    // The line runs once the job is over; a cancel also ends the job's parts.
    linePending = true;
    if (strncasecmp(lineBuffer, "cancel", 6) == 0) {
        Log::instance().log(3, "Server::burnSession: job cancelled");
        cancelSeen = true;
    }
}

bool Connection::forwardToJobPart(const char* line) {
    while (*line == ' ' || *line == '\t')
        ++line;
    if (*line != 'W' || !isdigit(static_cast<unsigned char>(line[1])))
        return false;
    const int number = atoi(line + 1);
    const int target = options.protocolLevel > 5 ? number - 1 : number;
    if (target < 0 || target >= WriterStatus::kEntries || target == WriterStatus::findOwnEntry())
        return false;
    WriterStatus& entry = WriterStatus::at(target);
    if (entry.server.load() != this)
        return false;
    entry.forwardCommand(line);
    return true;
}

bool Connection::partNoLongerWanted() {
    if (cancelSeen)
        return true;
    // The copy count means something only while a multi-copy job runs.
    if (writersInJob.load() <= 1)
        return false;
    std::lock_guard<std::mutex> guard(jobCountMutex);
    return copiesToWrite <= 0;
}

void Connection::burnOnWriter(int queueId) {
    std::shared_ptr<const Config> config = Config::current();
    std::shared_ptr<WriterQueues> queues = requireQueues();
    queues->runOnWriter(*this, queueId, [&](int writer) {
        WriterStatus::at(writer).writeStartTime = time(nullptr);
        struct AfterCopies {
            Connection& server;
            const Config& config;
            int writer;
            ~AfterCopies() {
                try {
                    if (server.noDisc(false) == 0 && config.active().ejectOnDone())
                        server.eject();
                } catch (Exception* e) {
                    delete e;
                } catch (const std::exception& e) {
                    // Nothing may leave a destructor; the job's own failure
                    // is already on its way.
                    Log::instance().logf(1, "exception: %s", e.what());
                }
                WriterStatus::at(writer).state = WriterStatus::kFree;
                server.clearImageFile(writer);
            }
        } after{*this, *config, writer};
        burnCopies();
    });
}

void Connection::clearImageFile(int writer) {
    std::shared_ptr<const Config> config = Config::current();
    if (config->removeSessions && !config->imageOnTheFly)
        (void)truncate(config->writers[writer].imageFile.cstr(), 0);
}

void Connection::burnCopies() {
    std::shared_ptr<const Config> config = Config::current();
    Log& log = Log::instance();
    for (;;) {
        // A cancelled job starts no further copy on any writer.
        if (cancelSeen)
            return;
        {
            std::lock_guard<std::mutex> guard(jobCountMutex);
            if (copiesToWrite <= 0)
                return;
            --copiesToWrite;
        }
        const std::vector<std::string> tracks = session->trackPaths();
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
                writeDVD();
            } else {
                if (options.blankTOC) {
                    sendLine("HINT", "blanking TOC");
                    run_cdrecordBlank("fast");
                }
                if (data) {
                    sendLine("HINT", "making image");
                    run_mkisofs();
                    sendLine("HINT", "image ready");
                }
                sendLine("HINT", "cdrecord started");
                run_cdrecord();
            }
            if (options.verify)
                verify();
            writeSessionRecord(types, "OK");
            if (config->active().ejectOnDone())
                eject();
            if (options.copies <= 1) {
                log.logf(3, "%s success", tool.c_str());
            } else {
                int copy;
                {
                    std::lock_guard<std::mutex> guard(jobCountMutex);
                    copy = ++copiesWritten;
                }
                sendCode(101, tool + " success (copy " + std::to_string(copy) + ")", 3);
            }
        } catch (Exception* e) {
            try {
                readTOC();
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

void Connection::writeSessionRecord(const std::string& types, const std::string& result) {
    History::writeSessionRecord(*this, types, result);
}

// ---- Raw image data.

bool Connection::sendFramed(const char* bytes, size_t size) {
    if (detached)
        return true;
    std::lock_guard<std::mutex> guard(writeLock);
    if (!socket)
        return false;
    return socket->write(bytes, static_cast<int>(size)) == static_cast<int>(size);
}

// ---- The commands.

void Connection::commandBlank(const Words&) {
    blankDisc(lineBuffer);
}

void Connection::commandBurnSession(const Words& words) {
    requireSession();
    SessionConsumed consumed{*this};
    if (strstr(lineBuffer, "multi"))
        options.closeCD = 0;
    if (strstr(lineBuffer, "offline"))
        options.burnOffline = 1;
    if (words.count == 2 && strcasecmp(words.word[1], "--reserveWriterOffline") == 0) {
        // The client hears this and nothing more; the job goes on without it.
        replyOK("reserving and burning offline");
        detached = true;
        options.burnOffline = 1;
    }
    burnSession();
}

void Connection::commandCreateImage(const Words&) {
    requireSession();
    SessionConsumed consumed{*this};
    // On the connection thread, before any worker: also ends an audio track
    // still being converted.
    if (!session->firstTrack())
        throw new Exception("empty session");
    recordingTools().createISOImage();
}
