// One job of the burn flow: blank, burnSession (several copies on several
// writers at once), createImage, readImage, burnCopy and the verification
// after a write. A job has its own copy of the options it was started with
// and the session it works on; it reserves writers through the writer
// queues, waits for a usable disc, runs the recording layer's tools in
// order, reports each stage through its sink, records the outcome in the
// history files and frees the writers.
//
// A protocol connection runs its jobs on its own thread with itself as the
// sink; a job gone offline, or started from the browser, reports into its
// JobRecord. The edition (DVD writing, medium keys) is a policy the job
// holds. Job.cpp holds the flow of burns and blanks, JobCopy.cpp reading,
// copying and verifying.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/Options.h"
#include "protocol/QueueWaiter.h"

class Config;
class Edition;
class JobRecord;
class JobSink;
class RecordingTools;
class Session;

class Job : public QueueWaiter {
public:
    // Who the job is for, as it stood when the job began.
    struct Owner {
        std::optional<std::string> userId;
        // The user proved who they are (a login, or a job from the job
        // pages); a name given without a password owns no record a user
        // could find.
        bool loggedIn = false;
        std::string clientUserName = "unknown";
        std::string peerAddress = "unknown";
        // The queue keys of the job are number * 100 and up.
        int number = 0;
        // When the connection began (the tool logs and mails are named by
        // it) and when its session was opened.
        time_t startTime = 0;
        time_t sessionTime = 0;
        // Numbers the tool logs across the connection's jobs (the job's own
        // count when null).
        std::atomic<int>* toolRuns = nullptr;
    };

    Job(JobSink& sink, std::shared_ptr<Edition> edition, Owner owner, const Options& options,
        Session* session);
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // ---- The jobs. Each raises its failure; success ends with the sink's
    // final line.
    void blankDisc(const std::string& commandText);
    void burnSession();
    void createImage();
    void readImage();
    void copyDisc();

    // ---- What the job was started with. The options never change while
    // it runs; what the client accepts during a wait for a disc (a key, a
    // medium, a disc without user ID, going offline) goes into settings.
    const Options options;
    Options settings() const;
    void acceptSettings(const std::function<void(Options&)>& change);
    const Owner owner;
    // The session the job consumes; "no open session" when it has none.
    Session& session() const;
    bool hasSession() const { return spoolSession != nullptr; }
    // The reader drive of a copy job while it holds one, else -1.
    std::atomic<int> readerDrive{-1};
    std::atomic<time_t> jobStartTime{0};
    // What the DVD write of the current copy writes: 0 a copy of the disc in
    // the reader drive, 1 the session's data directory, 2 the image file.
    std::atomic<int> dvdMode{1};
    // Cleared when growisofs reloaded the tray; the verify run reads the
    // disc once before verifying when it is clear.
    std::atomic<bool> trayLoaded{true};

    // ---- The job's parts.
    RecordingTools& tools();
    Edition& edition() { return *policy; }
    // logDir/<user>/<start time>.<run number>: the next tool log.
    std::string toolLogName();

    // ---- Reports, through the sink.
    void sendLine(const char* name, const std::string& text);
    void sendLinef(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sendCode(int code, const std::string& text, int level);
    void replyOK(const std::string& text);
    bool sendFramed(const char* bytes, size_t size);
    // From now on the job reports into a record of its own (`record`, or a
    // new one when null); the protocol client hears nothing more, after
    // `finalText` as its command's OK line when that is given. Once only:
    // later calls do nothing.
    void detach(std::shared_ptr<JobRecord> record = nullptr, const std::string& finalText = "");
    bool detached() const { return offline.load(); }
    // The record of a detached job; null before.
    std::shared_ptr<JobRecord> record() const;
    // A cancel of the running tool came in.
    bool isCommandCancelled();

    // ---- Waiting.
    // Returns when a usable disc is in the part's writer; raises
    // "reservation timeout" or "reservation cancelled".
    void waitForMedium();
    // Parts of a burnSession running at once (more than one: the lines
    // carry writer prefixes); 0 outside burnSession.
    int parts() const { return partsRunning.load(); }
    void setParts(int count) { partsRunning = count; }
    // For a part waiting for a writer: true once it is no longer wanted
    // (the job was cancelled, or every copy has been taken).
    bool partNoLongerWanted();
    // The whole job ends: every part stops waiting and starts no more copies.
    void cancelJob() { cancelSeen = true; }
    bool cancelled() const { return cancelSeen.load(); }

    // The sessions and CDinfos history lines of the calling thread's writer.
    void writeSessionRecord(const std::string& types, const std::string& result);
    // How long waitForMedium looks for input between two probes (5 s;
    // DRAVNEL_MEDIUM_POLL_MS, 1 to 5000, in the environment shortens it).
    static void setMediumPollMilliseconds(int milliseconds);

private:
    // QueueWaiter: the rank goes to the sink; while waiting, the writer
    // states are shown and the sink asked whether the wait ends.
    void rankChanged(int rank) override;
    bool waitCancelled(int milliseconds) override;
    class Worker;
    JobSink& currentSink() const;
    void sendReservationNotice();
    void burnOnWriter(int queueId);
    void burnCopies();
    void verify();
    // After a failed job: ejects a disc that is still in the writer when
    // ejectOnDone is on; a failure of the eject itself is ignored.
    void ejectAfterFailure(const Config& config);

    JobSink& protocolSink;
    std::shared_ptr<Edition> policy;
    std::unique_ptr<RecordingTools> recordingTools;
    Session* const spoolSession;
    // The settings as accepted during waits; guarded by settingsLock (a leaf).
    mutable std::mutex settingsLock;
    Options accepted;
    // Set once offline: the record sink then takes the reports.
    std::atomic<bool> offline{false};
    mutable std::mutex detachLock;  // guards recordSink's creation; a leaf
    std::unique_ptr<JobSink> recordSink;
    std::atomic<JobSink*> sinkInUse;
    std::atomic<int> toolRunCounter{0};
    std::atomic<int> partsRunning{0};
    // The shared copy counts of a multi-writer job; guarded by countLock.
    std::mutex countLock;
    int copiesToWrite = 0;
    int copiesWritten = 0;
    // The job was cancelled (or its client went while it waited): every
    // part ends its wait and starts no further copy.
    std::atomic<bool> cancelSeen{false};
};
