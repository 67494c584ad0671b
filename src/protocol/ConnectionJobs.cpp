// The job commands (blank, burnSession, createImage, readImage, burnCopy)
// and the connection as the sink of the job it runs: the job's lines go to
// the client as they are, and while the job waits the connection reads the
// client's cancel, its accept commands and lines meant for another writer of
// the same job.
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/Connection.h"
#include "protocol/Edition.h"
#include "protocol/Job.h"
#include "protocol/JobRecord.h"
#include "protocol/NameRules.h"
#include "protocol/Session.h"
#include "protocol/WriterStatus.h"

// ---- Running a job.

Job::Owner Connection::jobOwner() {
    Job::Owner who;
    who.userId = client.userId;
    who.loggedIn = loggedIn();
    who.clientUserName = NameRules::shown(client.userName);
    who.peerAddress = client.peerAddress;
    who.number = connectionNumber;
    who.startTime = startTime;
    who.sessionTime = sessionTime;
    // A pointer into the connection, so the job must not outlive it.
    who.toolRuns = &toolRunCounter;
    return who;
}

// Builds the job on the stack and returns only when body is done. Until then currentJob points to
// it, which is how sendRaw, burnRunning and forwardToJobPart find the job. The session pointer may
// be null, since blank and burnCopy do not ask for a session.
void Connection::runJob(const std::function<void(Job&)>& body) {
    Job job(*this, policy, jobOwner(), options, session.get());
    job.jobStartTime = jobStartTime;
    currentJob = &job;
    // Runs on a return and on a throw alike. Declared after job, it is destroyed first, so
    // currentJob is cleared while the job still exists.
    struct Over {
        Connection& connection;
        Job& job;
        ~Over() {
            connection.jobStartTime = job.jobStartTime;
            connection.currentJob = nullptr;
        }
    } over{*this, job};
    try {
        body(job);
    } catch (Exception* e) {
        // The client of a job gone offline hears nothing; its record tells.
        if (std::shared_ptr<JobRecord> record = job.record())
            record->finish(false, e->message.str());
        // The same pointer travels on to processCommand, which owns it from there and sends the
        // ERR line.
        throw;
    }
}

void Connection::commandBlank(const Words&) {
    runJob([&](Job& job) { job.blankDisc(lineBuffer); });
}

void Connection::commandBurnSession(const Words& words) {
    requireSession();
    SessionConsumed consumed{*this};
    // The search covers the whole line and minds case. Options are set before runJob, as the Job
    // constructor receives them.
    if (strstr(lineBuffer, "multi"))
        options.closeCD = 0;
    if (strstr(lineBuffer, "offline"))
        options.burnOffline = 1;
    // The capital O keeps the search for "offline" above from finding this word. It counts only as
    // the sole argument: two words with the command.
    const bool reserveOffline =
        words.count == 2 && strcasecmp(words.word[1], "--reserveWriterOffline") == 0;
    if (reserveOffline)
        options.burnOffline = 1;
    runJob([&](Job& job) {
        // The client hears this and nothing more; the job goes on without it.
        if (reserveOffline)
            job.detach(nullptr, "reserving and burning offline");
        job.burnSession();
    });
}

void Connection::commandCreateImage(const Words&) {
    requireSession();
    SessionConsumed consumed{*this};
    runJob([](Job& job) { job.createImage(); });
}

void Connection::commandReadImage(const Words&) {
    if (!Config::current()->active().importImageSupport())
        throw new Exception("error in command");
    requireSession();
    // The session is done with once the disc is in it, read or not.
    SessionConsumed consumed{*this};
    session->newTrack("iso", false);
    runJob([](Job& job) { job.readImage(); });
}

void Connection::commandBurnCopy(const Words&) {
    if (!copyPossible())
        throw new Exception("not supported");
    runJob([](Job& job) { job.copyDisc(); });
}

// ---- The job's reports.

void Connection::line(const char* name, const std::string& text) {
    sendLine(name, text);
}

void Connection::code(int code, const std::string& text, int level) {
    sendCode(code, text, level);
}

// Uses up one open command through finalLine; with none open the text is logged as an error and
// not sent.
void Connection::finished(const std::string& text) {
    replyOKText(text);
}

// Once detached, reports success without writing, so the job sees no write error. Otherwise a
// missing socket or a short write gives false. writeLine takes the same lock, so frames and text
// lines of several threads cannot mix.
bool Connection::framed(const char* bytes, size_t size) {
    if (detached)
        return true;
    std::lock_guard<std::mutex> guard(writeLock);
    if (!socket)
        return false;
    return socket->write(bytes, static_cast<int>(size)) == static_cast<int>(size);
}

void Connection::detach() {
    detached = true;
}

// ---- What the client says while the job waits.

bool Connection::queueWaitEnds(Job& job, int milliseconds) {
    const bool input = inputReady(milliseconds);
    return cancelWhileQueued(&job, input);
}

bool Connection::discWaitEnds(Job& job, int milliseconds) {
    const bool offline = job.settings().burnOffline != 0;
    // An offline job only sleeps and goes on waiting. A worker thread sleeps too, then passes
    // false, so filterCancel looks only at lines forwarded to its writer.
    if (offline || Thread::currentThread() != ownerThread) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return !offline && filterCancel(job, false);
    }
    const bool input = inputReady(milliseconds);
    return filterCancel(job, input);
}

bool Connection::othersRunningWatch(Job& job) {
    return watchClientWhileWaiting(job);
}

bool Connection::cancelRequested() {
    return isCommandCancelled();
}

// True ends the wait. A thread that holds a writer entry goes to filterCancel, which throws
// without one. A worker without an entry asks only whether its part is still wanted. The
// connection thread without one reads the client itself.
bool Connection::cancelWhileQueued(Job* job, bool mayRead) {
    if (job && WriterStatus::findOwnEntry() >= 0)
        return filterCancel(*job, mayRead);
    if (Thread::currentThread() != ownerThread)
        return job && job->partNoLongerWanted();
    if (!mayRead)
        return false;
    if (!readCommandLine())
        return true;
    // A line for the writer that another part of this job holds is that
    // part's; it does not end this wait.
    if (forwardToJobPart(lineBuffer))
        return false;
    linePending = true;
    return true;
}

bool Connection::watchClientWhileWaiting(Job& job) {
    constexpr int kWatchMilliseconds = 200;
    // inputReady stands last, so a pending line is not overwritten by a new read. The other three
    // cases skip its wait and sleep instead, which keeps repeated calls from spinning.
    if (detached || linePending || job.cancelled() || !inputReady(kWatchMilliseconds)) {
        if (detached || linePending || job.cancelled())
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMilliseconds));
        return false;
    }
    if (!readCommandLine()) {
        Log::instance().log(3, "Server::burnSession: client gone, job cancelled");
        return true;
    }
    if (forwardToJobPart(lineBuffer))
        return false;
    // The line runs once the job is over; a cancel also ends the job's parts.
    linePending = true;
    if (strncasecmp(lineBuffer, "cancel", 6) == 0) {
        Log::instance().log(3, "Server::burnSession: job cancelled");
        return true;
    }
    return false;
}

// Hands a line such as "W2 cancel" to the thread driving that writer. On false the caller keeps
// the line as its own.
bool Connection::forwardToJobPart(const char* line) {
    while (*line == ' ' || *line == '\t')
        ++line;
    if (*line != 'W' || !isdigit(static_cast<unsigned char>(line[1])))
        return false;
    const int number = atoi(line + 1);
    // Undoes the numbering of the replies: above level 5 sendRaw writes the index plus one, so
    // "W2" means entry 1; at level 5 sendCode writes the index itself, so "W2" means entry 2.
    const int target = options.protocolLevel > 5 ? number - 1 : number;
    if (target < 0 || target >= WriterStatus::kEntries || target == WriterStatus::findOwnEntry())
        return false;
    WriterStatus& entry = WriterStatus::at(target);
    Job* job = currentJob.load();
    // The entry must work for this very job, or the line would reach a writer of another one.
    if (!job || entry.job.load() != job)
        return false;
    // The "W" word stays in the line; filterCancel in the receiving thread finds its own number
    // and skips it.
    entry.forwardCommand(line);
    return true;
}

bool Connection::isCommandCancelled() {
    if (Thread::currentThread() != ownerThread)
        return false;
    // Looks without waiting. Lost input counts as no cancel here, while it ends the waits above.
    if (!inputReady(0) || !readCommandLine())
        return false;
    if (strlen(lineBuffer) < 7)
        Log::instance().logf(5, "* isCommandCancelled: <%s>", lineBuffer);
    // Only the first six characters count, so "cancel" with a line end passes.
    if (strncasecmp(lineBuffer, "cancel", 6) == 0)
        return true;
    linePending = true;
    return false;
}

// Judges a line for a waiting job: true ends the wait, false lets it go on. A forwarded line comes
// first; only without one may the connection thread read the client.
bool Connection::filterCancel(Job& job, bool mayRead) {
    const int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    WriterStatus& entry = WriterStatus::at(own);

    std::string line = entry.takeForwardedCommand();
    if (line.empty()) {
        if (!mayRead || Thread::currentThread() != ownerThread)
            return false;
        if (!readCommandLine())
            return true;
        line = lineBuffer;
        // Marked at once, so the line runs later as an ordinary command unless a branch below uses
        // it up and clears the mark.
        linePending = true;
    }

    std::vector<std::string> tokens;
    for (size_t pos = 0;;) {
        size_t start = line.find_first_not_of(" \t\r\n", pos);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t\r\n", start);
        tokens.push_back(
            line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        pos = end;
    }

    size_t next = 0;
    if (!tokens.empty() && tokens[0][0] == 'W') {
        // "W" and a writer number: the line is meant for the thread driving
        // that writer in the same job.
        int number = atoi(tokens[0].c_str() + 1);
        int target = options.protocolLevel > 5 ? number - 1 : number;
        // At level 6 "W3 cancel" gives entry 2. If that is this thread's own entry, nothing is
        // forwarded and the command is the second word.
        if (target >= 0 && target < WriterStatus::kEntries && target != own) {
            WriterStatus::at(target).forwardCommand(line);
            // Handed over: it must not run again here as an ordinary command.
            linePending = false;
            return false;
        }
        next = 1;
    }
    // An empty line or a bare writer number ends the wait.
    if (next >= tokens.size())
        return true;

    Log& log = Log::instance();
    const char* command = tokens[next].c_str();
    if (strcasecmp(command, "setBurnOffline") == 0) {
        job.acceptSettings([](Options& settings) { settings.burnOffline = 1; });
        job.detach();
        log.log(3, "Server::filterCancel: setBurnOffline");
        return false;
    }
    if (strcasecmp(command, "setAcceptEmptyCD") == 0) {
        job.acceptSettings([](Options& settings) { settings.rejectEmptyCD = 0; });
        linePending = false;
        log.log(3, "Server::filterCancel: setAcceptEmptyCD");
        policy->closeTray(job);
        return false;
    }
    if (strcasecmp(command, "setAcceptKey") == 0 || strcasecmp(command, "setAcceptKey2") == 0) {
        // Without a further word the key is "default"; a longer one is cut to 32 characters.
        const std::string key =
            (next + 1 < tokens.size() ? tokens[next + 1] : std::string("default")).substr(0, 32);
        job.acceptSettings([&](Options& settings) { settings.acceptKey = key; });
        linePending = false;
        log.logf(3, "Server::filterCancel: setAcceptKey2 <%s>", key.c_str());
        policy->closeTray(job);
        return false;
    }
    if (strcasecmp(command, "setAcceptMedium") == 0) {
        // The accepted type comes from this thread's own writer entry, not from the client's line.
        const std::string medium = entry.medium.getMediumType();
        job.acceptSettings([&](Options& settings) { settings.medium = medium; });
        linePending = false;
        log.log(3, "Server::filterCancel: setAcceptMedium");
        policy->closeTray(job);
        return false;
    }
    if (strcasecmp(command, "setAcceptWithoutUserID") == 0) {
        job.acceptSettings([](Options& settings) { settings.rejectWithoutUserID = 0; });
        linePending = false;
        log.log(3, "Server::filterCancel: setAcceptWithoutUserID");
        policy->closeTray(job);
        return false;
    }
    // An unknown word ends the wait just as "cancel" does; if read from the client here, it is
    // still pending and runs next.
    return true;
}
