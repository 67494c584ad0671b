// The history files in logDir: "connects" (one line per finished protocol
// connection), "sessions" and "CDinfos" (one line per recorded copy or
// failed recording), the error mail to the eMailOnError address, and the
// hand-over of each recording to the status page's list of recent jobs.
//
// Each file is opened for appending, written with one write of one whole
// line and closed again. A line is one record: texts from clients (the
// identity, the project texts) and results have their blanks and control
// characters turned into "_", so none can split a line or a field.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

class MediumInfo;
class Connection;
class Job;

class History {
public:
    // One recording as the status page lists it.
    struct Job {
        std::string date;  // the eight digits of the date
        std::string time;  // " hh:mm:ss", with its leading blank
        std::string user;  // client user name, "@" and peer address
        long long sizeKB = 0;
        std::string result;
        std::string projects[4];  // from, to, label, contents
    };
    // One line of "sessions" read back, "_" turned into blanks again in the
    // result and the project texts.
    struct SessionsEntry {
        std::string date, time, user;
        long long bytes = 0;
        std::string types, result;
        std::string projects[4];
    };

    // Appends the "connects" line of `server` (takes the connects lock).
    static void writeConnectsRecord(const Connection& server);
    // Appends the "sessions" line of a recording on the calling thread's
    // writer, mails a failure to eMailOnError (in the background, so neither
    // the writer nor the caller waits for the mail program), hands the job
    // to the status page and appends the "CDinfos" line. `types` are the
    // type letters ("S", "A", "I", "C", each with "D" for a DVD), `result`
    // "OK" or the failure's message. Takes the sessions lock itself: callers
    // must not hold it. Throws "Internal error: Has no writer" (writing
    // nothing) when the calling thread holds no writer.
    static void writeSessionRecord(::Job& job, const std::string& types, const std::string& result);

    // ---- The lines, for the writers above and for tests.
    // "hh:mm:ss" of `seconds` read as a time of day (so modulo 24 hours).
    static std::string durationText(long long seconds);
    // `text` with blanks and control characters as "_"; "_" for an empty text.
    static std::string field(const std::string& text);
    static std::string connectsLine(time_t start, const std::string& user, uint32_t bytes,
                                    time_t now);
    // (sector size / 512) * (current - remaining) / 2 when current is
    // above remaining, else 0.
    static long long sizeKB(int sectorSize, int blocksCurrent, int blocksRemaining);
    struct SessionsFacts {
        time_t now = 0, sessionTime = 0, jobStartTime = 0, writeStartTime = 0;
        std::string user;
        long long sizeKB = 0;
        std::string types, result;
        bool withProject = false;
        std::string projects[4];
    };
    static std::string sessionsLine(const SessionsFacts& facts);
    static std::string cdinfosLine(const MediumInfo& medium, const std::string& result);
    // The mail's one line: blanks kept, control characters as "_".
    static std::string mailLine(time_t start, const std::string& user, const std::string& types,
                                const std::string& result);
    static std::optional<SessionsEntry> parseSessionsLine(const std::string& line);

    // Where jobs go (the status page installs itself); null drops them.
    static void setJobSink(std::function<void(const Job&)> sink);
    // For tests: the clock (null: the system's).
    static void setClock(std::function<time_t()> clock);
};
