// What a job without a protocol connection reports, kept for whoever asks
// later: a detached offline burn, or a job started from the browser. The job
// writes its stage, progress and messages as it goes and its result at the
// end; a reader takes a consistent copy (View) at any time, from any thread.
// The process-wide registry keeps the records of one daemon run, the newest
// kKept of them, so a user who comes back sees the jobs again. An image
// job's file lives as long as its record.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class JobRecord {
public:
    // Stage texts, in the order a burn goes through them; the last three
    // are final.
    static constexpr const char* kQueued = "queued";
    static constexpr const char* kWaitingForDisc = "waiting for a disc";
    static constexpr const char* kMakingImage = "making image";
    static constexpr const char* kWriting = "writing";
    static constexpr const char* kFixating = "fixating";
    static constexpr const char* kVerifying = "verifying";
    static constexpr const char* kDone = "done";
    static constexpr const char* kFailed = "failed";
    static constexpr const char* kCancelled = "cancelled";

    // The messages a record keeps (the newest).
    static constexpr size_t kMessagesKept = 50;

    struct View {
        int id = 0;
        std::string user;
        std::string kind;  // "burn", "image", "blank", ...
        std::string stage;
        int rank = 0;    // place in the writer queue while queued (1 first)
        int writer = 0;  // the writer number shown to users (1 first), 0 none yet
        int percent = 0;
        int speed = 0;  // the write speed the tool reports ("x"), 0 unknown
        int fifo = -1;  // percent, -1 unknown
        int copy = 0;   // copies finished
        std::vector<std::string> messages;
        bool finished = false;
        bool ok = false;
        std::string result;     // the text of the final line
        std::string imageFile;  // an image job's result, to be downloaded
        time_t started = 0;
        time_t ended = 0;
        bool cancelRequested = false;
    };

    JobRecord(int id, std::string user, std::string kind);
    // An image job's file goes with its record.
    ~JobRecord();
    JobRecord(const JobRecord&) = delete;
    JobRecord& operator=(const JobRecord&) = delete;

    View view() const;
    int id() const { return number; }
    const std::string& user() const { return owner; }

    // ---- Written by the job.
    void setStage(const std::string& stage);
    void setRank(int rank);
    void setWriter(int shownNumber);
    void setProgress(int percent, int speed, int fifo);
    void copyFinished();
    void addMessage(const std::string& text);
    void setImageFile(const std::string& path);
    // The end: done (ok) or failed, or cancelled when a cancel was asked for.
    void finish(bool ok, const std::string& result);

    // ---- Asked by the user.
    void requestCancel() { cancelWanted = true; }
    bool cancelRequested() const { return cancelWanted.load(); }
    bool finished() const;

private:
    const int number;
    const std::string owner;
    std::atomic<bool> cancelWanted{false};
    mutable std::mutex lock;  // guards `state`; a leaf lock
    View state;
};

class JobRecords {
public:
    static constexpr size_t kKept = 200;

    // A new record with the next job number; the oldest finished record goes
    // when more than kKept are kept.
    static std::shared_ptr<JobRecord> create(const std::string& user, const std::string& kind);
    // The record of job `id`, null when it is not (or no longer) kept.
    static std::shared_ptr<JobRecord> find(int id);
    // The records of `user`, oldest first; every record when `user` is empty.
    static std::vector<std::shared_ptr<JobRecord>> of(const std::string& user);
    // Forgets every record (tests).
    static void clear();
};
