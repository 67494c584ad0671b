/*
 * Turns the end of a connection or recording into lines of text and appends them to files in the
 * log directory. The line builders work from their arguments, while the two write methods gather
 * the facts, take a lock and append. writeSessionRecord counts a recording, logs it, mails a
 * failure, hands it to the installed sink and logs its medium, in that order under one lock.
 * parseSessionsLine reads back what sessionsLine builds, so their fields must change together.
 */
#include "protocol/History.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "protocol/Connection.h"
#include "protocol/Job.h"
#include "protocol/JobCounters.h"
#include "protocol/Mailer.h"
#include "protocol/NameRules.h"
#include "protocol/TimeText.h"
#include "protocol/WriterStatus.h"

namespace {

// The connects lock and the sessions lock: each guards the appending of
// one record to its file(s), so records never interleave. Level 4 of the
// lock order; the sessions lock is held while the status page's
// recent-jobs lock is taken.
std::mutex connectsLock;
std::mutex sessionsLock;

// Guards the job sink and the clock; a leaf lock.
std::mutex settingsLock;
std::function<void(const History::Job&)> jobSink;
std::function<time_t()> historyClock;

// The clock runs with settingsLock held, so an installed clock must not call setClock or
// setJobSink: the mutex is not recursive.
time_t now() {
    std::lock_guard<std::mutex> guard(settingsLock);
    return historyClock ? historyClock() : time(nullptr);
}

std::string historyPath(const char* name) {
    return Config::joinPath(Config::current()->active().logDir().str(), name);
}

// Appends `line` with one write; false when the file cannot be opened.
bool append(const std::string& path, const std::string& line) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid())
        return false;
    // A failed write is logged and still returns true, so only a failed open stops the caller's
    // later steps.
    if (!fd.writeAll(line))
        Log::instance().logf(2, "History: cannot write %s", path.c_str());
    return true;
}

std::string identity(const std::string& text) {
    std::string shown = History::field(text);
    return shown.empty() ? "_" : shown;
}

std::string withoutControls(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '_';
    return out;
}

// Fills up to 20 columns: "anna" gets 16 blanks. The size test also keeps the unsigned 20 -
// user.size() from wrapping for longer names.
std::string padded(const std::string& user) {
    char text[64];
    snprintf(text, sizeof text, "%-20s", "");
    return user.size() >= 20 ? user : user + std::string(text, 20 - user.size());
}

std::string blanksBack(std::string text) {
    for (char& c : text)
        if (c == '_')
            c = ' ';
    return text;
}

}  // namespace

// The remainder of a negative number is negative in C++, so a day is added: -3600 gives 82800 and
// "23:00:00". 90061 seconds lose their full day and give "01:01:01".
std::string History::durationText(long long seconds) {
    long long ofDay = seconds % 86400;
    if (ofDay < 0)
        ofDay += 86400;
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(ofDay / 3600),
             static_cast<int>(ofDay / 60 % 60), static_cast<int>(ofDay % 60));
    return text;
}

std::string History::field(const std::string& text) {
    std::string out = withoutControls(text);
    for (char& c : out)
        if (c == ' ')
            c = '_';
    return out;
}

std::string History::connectsLine(time_t start, const std::string& user, uint32_t bytes,
                                  time_t at) {
    char tail[32];
    snprintf(tail, sizeof tail, " %10u\n", bytes);
    return timetext::dateTime(start) + " " + padded(identity(user)) + " " +
           durationText(static_cast<long long>(at) - start) + tail;
}

// With 2048-byte sectors, 1000 current and 400 remaining blocks this is 4 * 600 / 2 = 1200 KB. The
// cast makes the product 64 bits wide; sectors under 512 bytes give 0.
long long History::sizeKB(int sectorSize, int blocksCurrent, int blocksRemaining) {
    if (blocksCurrent <= blocksRemaining)
        return 0;
    return static_cast<long long>(sectorSize / 512) * (blocksCurrent - blocksRemaining) / 2;
}

// The first duration runs from the session's start to the job's start, the second from the start
// of writing to now. The size is stored in bytes, so 1200 KB is written as 1228800.
std::string History::sessionsLine(const SessionsFacts& facts) {
    std::string line =
        timetext::dateTime(facts.now) + " " + padded(identity(facts.user)) + " " +
        durationText(static_cast<long long>(facts.jobStartTime) - facts.sessionTime) + " " +
        durationText(static_cast<long long>(facts.now) - facts.writeStartTime) + " " +
        std::to_string(facts.sizeKB * 1024) + " " + identity(facts.types) + " " +
        identity(facts.result);
    // Uses field rather than identity: an empty project text stays empty and shows as two blanks
    // in a row, which lets parseSessionsLine keep the later texts in their places.
    if (facts.withProject)
        for (const std::string& text : facts.projects)
            line += " " + field(text);
    return line + "\n";
}

std::string History::cdinfosLine(const MediumInfo& medium, const std::string& result) {
    char text[128];
    snprintf(text, sizeof text, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d",
             medium.manufacturerIndex.load(), -1, -1, "unknown",
             medium.erasable.load() == 1 ? "RW" : "R", medium.blocksTotal.load(),
             medium.blocksCurrent.load(), medium.blocksRemaining.load(), medium.writeSpeed.load());
    return std::string(text) + " " + identity(result) + "\n";
}

std::string History::mailLine(time_t start, const std::string& user, const std::string& types,
                              const std::string& result) {
    return timetext::dateTime(start) + " " + withoutControls(user) + " " + withoutControls(types) +
           " " + withoutControls(result) + "\n";
}

// Up to the result, a run of blanks counts as one separator, which absorbs the padding after the
// user. Only a bad size rejects the line; one that ends after the size still gives an entry, with
// the later fields empty.
std::optional<History::SessionsEntry> History::parseSessionsLine(const std::string& given) {
    std::string line = given;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    size_t at = 0;
    auto token = [&]() {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t')
            ++at;
        return line.substr(start, at - start);
    };
    SessionsEntry entry;
    entry.date = token();
    entry.time = token();
    entry.user = token();
    token();  // the session's duration
    token();  // the write's duration
    const std::string size = token();
    entry.types = token();
    entry.result = blanksBack(token());
    errno = 0;
    char* end = nullptr;
    entry.bytes = strtoll(size.c_str(), &end, 10);
    if (size.empty() || *end != '\0' || errno != 0)
        return std::nullopt;
    // The project texts: one blank before each, an empty one leaves two.
    if (at < line.size() && line[at] == ' ') {
        ++at;
        // Here each blank ends one text, so "a  c d" gives "a", "", "c" and "d". The fourth text
        // takes the rest of the line. The loop stops once `at` passes the end, where substr would
        // throw.
        for (int i = 0; i < 4 && at <= line.size(); ++i) {
            size_t blank = line.find(' ', at);
            if (blank == std::string::npos || i == 3)
                blank = line.size();
            entry.projects[i] = blanksBack(line.substr(at, blank - at));
            at = blank + 1;
        }
    }
    return entry;
}

void History::writeConnectsRecord(const Connection& server) {
    const std::string line = connectsLine(server.startTime, NameRules::shown(server.client.userId),
                                          server.bytesAnnounced, now());
    std::lock_guard<std::mutex> guard(connectsLock);
    append(historyPath("connects"), line);
}

// Inside this class plain Job means History::Job, hence ::Job for the running job. The sessions
// lock is held until the end, also while the sink runs, so a sink must not write a session record
// itself.
void History::writeSessionRecord(::Job& job, const std::string& types, const std::string& result) {
    std::lock_guard<std::mutex> guard(sessionsLock);
    auto config = Config::current();
    const time_t at = now();
    // The writer is looked for before anything is written, so a failure
    // leaves no half line behind.
    const int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    const WriterStatus& writer = WriterStatus::at(own);
    const MediumInfo& medium = writer.medium;

    SessionsFacts facts;
    facts.now = at;
    facts.sessionTime = job.owner.sessionTime;
    facts.jobStartTime = job.jobStartTime.load();
    facts.writeStartTime = writer.writeStartTime.load();
    facts.user = NameRules::shown(job.owner.userId);
    facts.sizeKB = sizeKB(medium.sectorSize, medium.blocksCurrent, medium.blocksRemaining);
    facts.types = types;
    facts.result = result;
    facts.withProject = config->active().askForProjectInfo();
    const Options& options = job.options;
    const std::string projects[4] = {options.projectFrom, options.projectTo, options.projectLabel,
                                     options.projectContents};
    for (int i = 0; i < 4; ++i)
        facts.projects[i] = projects[i];
    // Counted before the append, so the counters include a recording whose line cannot be stored.
    JobCounters::instance().finished(types, strcasecmp(result.c_str(), "OK") == 0,
                                     facts.sizeKB * 1024);
    // If the file cannot be opened, the mail, the sink and the CDinfos line are skipped too.
    if (!append(historyPath("sessions"), sessionsLine(facts)))
        return;

    if (strcasecmp(result.c_str(), "OK") != 0 && config->eMailOnError &&
        !config->eMailOnError->str().empty()) {
        const std::string address = config->eMailOnError->str();
        // An Exception from the address check or the mailer is logged and deleted here, so the
        // sink and CDinfos steps still follow.
        try {
            NameRules::checkMailAddress(address.c_str());
            Mailer::sendInBackground(
                "CD-Writer-Error", address,
                mailLine(job.owner.startTime, NameRules::shown(job.owner.userId), types, result));
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            Log::instance().logf(1, "eMailOnError %s: %s", address.c_str(), owned->message.cstr());
        }
    }

    Job entry;
    const std::string stamp = timetext::dateTime(at);
    // The entry reads as the sessions file gives it back after a restart:
    // the logged-in user and the time without the blank before it.
    entry.date = stamp.substr(0, 8);
    entry.time = stamp.substr(9);
    entry.user = facts.user;
    entry.sizeKB = facts.sizeKB;
    entry.result = result;
    for (int i = 0; i < 4; ++i)
        entry.projects[i] = projects[i];
    std::function<void(const Job&)> sink;
    {
        // Copying the sink lets it run without settingsLock, so it may itself call setJobSink.
        std::lock_guard<std::mutex> settings(settingsLock);
        sink = jobSink;
    }
    if (sink)
        sink(entry);

    append(historyPath("CDinfos"), cdinfosLine(medium, result));
}

// A recording that has already copied the old sink may still call it after this returns, so what
// that sink uses must live on.
void History::setJobSink(std::function<void(const Job&)> sink) {
    std::lock_guard<std::mutex> guard(settingsLock);
    jobSink = std::move(sink);
}

void History::setClock(std::function<time_t()> given) {
    std::lock_guard<std::mutex> guard(settingsLock);
    historyClock = std::move(given);
}
