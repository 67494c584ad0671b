// What the daemon is doing, for the status page, /status.json and the about
// page: the ring of the 100 most recent recording jobs with the job
// counters, and the tables built from the live session count, the writer
// table with its run-time state, the spool store and the open sessions.
// The history file "sessions" is read back at start-up so that the list
// and the overall totals survive a restart.
//
// The store and its sessions reach the tables through two sources that
// start-up installs (setStoreSource, setSessionSource); without them the
// store figures read "?" and no open session is listed.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Config;

class Status {
public:
    static constexpr int kRingSize = 100;

    // The spool store's counters.
    struct StoreFigures {
        int openSessions = 0;   // sessions open by connections
        int sessionDirs = 0;    // session directories on disk
        long long spoolKB = 0;  // spool space in use
        long long maxSpoolKB = 0;
    };
    // One open spool session as the status page lists it. The texts come
    // from clients and are escaped when shown.
    struct SessionRow {
        std::string user;
        std::string peer;
        std::string started;  // date-time text
        long long sizeKB = 0;
        std::string project;
    };
    // One recorded job as the history holds it.
    struct Job {
        int number = 0;
        std::string date, time, user;
        long long sizeKB = 0;
        std::string result;
        std::string projects[4];  // initiator, addressee, project label, contents
    };

    static Status& instance();

    // Start-up: reads the history, then starts the StatusServer thread when
    // statusPortNo is not 0.
    static void start();

    // Reads "sessions" in logDir; the job list and the totals before start
    // come from it, the totals since start begin at 0.
    void loadHistory();
    // Adds one job (newest); a result containing "OK" counts in the totals.
    void addSession(const std::string& date, const std::string& time, const std::string& user,
                    long long sizeKB, const std::string& result, const std::string& initiator,
                    const std::string& addressee, const std::string& project,
                    const std::string& contents);

    // Rows for the markers of the status page; they hold <i18n> keys. The
    // configuration is the snapshot the whole page is built from.
    std::string connectsTable(const Config& config);
    // `cellColour` is the cells' bgcolor attribute value (quotes included),
    // by default its translation key; a page built for many rows passes it
    // translated once, which gives the same page with one key instead of
    // one per cell.
    std::string sessionsTable(const Config& config,
                              const std::string& cellColour = kCellColourKey);
    static constexpr const char* kCellColourKey = "\"<i18n>colorTableCellBackground</i18n>\"";
    std::string statisticsTable();
    std::string storeTable(const Config& config);
    std::string writersTable(const Config& config);
    std::string openSessionsTable(const Config& config);
    // The whole about page.
    std::string about(const Config& config);
    // The same figures as a JSON document.
    std::string json(const Config& config);

    // Installed by start-up over the current store; null removes the source.
    static void setStoreSource(std::function<std::optional<StoreFigures>()> source);
    static void setSessionSource(std::function<std::vector<SessionRow>()> source);

    // For tests: an empty ring with counters at 0, and the clock of the
    // reservation times.
    void clear();
    void setClock(std::function<time_t()> now);

    // The jobs, newest first, at most `limit`.
    std::vector<Job> recentJobs(int limit);

private:
    Status();
    static std::optional<StoreFigures> storeFigures();
    static std::vector<SessionRow> sessionRows();
    // Appends the cells of one recent job.
    void appendJobCells(std::string& out, const Job& job, const Config& config,
                        const std::string& cellColour) const;
    time_t now();

    // The recent-jobs lock: guards the ring, the job number and the four
    // counters. Taken below every other lock but the log's; nothing else is
    // taken while it is held except the log.
    std::mutex recentLock;
    Job ring[kRingSize];
    int ringCount = 0;
    int ringOffset = 0;
    int jobNumber = 0;
    int jobsSinceStart = 0;
    long long mbSinceStart = 0;
    int jobsBeforeStart = 0;
    long long mbBeforeStart = 0;
    std::function<time_t()> clock;
};
