// One session of the command protocol on one connection: the greeting, the
// command loop, the reply grammar (any number of named or numbered lines, then
// exactly one "OK " or "ERR " line per command), the checks every command
// shares, and the look at client input while a long job runs.
//
// The object lives on the stack of its connection thread; the edition's
// policy (Edition) it is given decides the DVD, key and upload behaviour.
// The job commands run a Job on the connection thread with the connection as
// its sink; other threads of a multi-writer job send lines on it.
//
// Connection.cpp holds construction, destruction and the process-wide session
// count; ServerFrame.cpp the command loop, replies and job-time input;
// ServerCommands.cpp dispatch and the command table; ServerAccounts.cpp
// login, the account commands and the client's identity; ServerSession.cpp
// sessions and uploads; ServerOptions.cpp the set... commands;
// ServerProjects.cpp projects; ServerExport.cpp the export directory;
// ConnectionTracks.cpp putTrack and linkTrack; ConnectionLineStr.cpp unknown
// lines; ConnectionJobs.cpp the job commands and the connection as a job's
// sink.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/File.h"
#include "protocol/Job.h"
#include "protocol/JobSink.h"
#include "protocol/LiveSessions.h"
#include "protocol/Options.h"
#include "protocol/QueueWaiter.h"
#include "protocol/Store.h"

class Config;
class Edition;
class InputStream;
class Job;
class Session;
class Socket;
class Thread;

class Connection : public QueueWaiter, public JobSink {
    // A command line holds at most this many bytes and a terminating NUL.
    static constexpr int kLineSize = 1024;

public:
    // Registers the session and looks up its peer. `socket` is borrowed and
    // outlives the object; `edition` is the plain CD server when null.
    explicit Connection(Socket* socket, std::shared_ptr<Edition> edition = nullptr);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The edition policy this connection and its jobs follow.
    Edition& edition() { return *policy; }
    // The HINT lines of the greeting that tell the client what is offered.
    void sendFeatures();

    // ---- The connection frame.
    // The greeting, then one command after the other until quitRequested.
    void run();
    void greet();
    // Reads, checks and executes one command line; a raised Exception
    // becomes the command's ERR line.
    void processCommand();

    // ---- Replies. The final line of a command: "OK " or "ERR " and the
    // text (at most 8191 characters). Not sent while detached, and not sent
    // (only logged) when no command is waiting for its final line.
    void replyOK(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void replyError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The same with a ready-made text, sent as it stands.
    void replyOKText(const std::string& text);
    void replyErrorText(const std::string& text);
    // An intermediate line: the name, a blank and the text (at most 4095
    // characters). CDRECORD and MKISOFS lines go out only when asked for.
    void sendLine(const char* name, const std::string& text);
    void sendLinef(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // An intermediate line that starts with a decimal code, logged at `level`.
    void sendCode(int code, const std::string& text, int level);
    // Writes `text` up to and including its first line end (one is added
    // when it has none) under writeLock.
    void writeLine(const std::string& text);

    // ---- Checks shared by the commands.
    void requireSession() const;  // "no open session"
    bool loggedIn() const { return client.passwordHash.has_value(); }

    // ---- Connection state, read by the job, store, history and status code.
    int connectionNumber = 0;
    const time_t startTime;
    char lineBuffer[kLineSize] = {};
    uint32_t bytesAnnounced = 0;
    // Commands received that still owe their final line.
    std::atomic<int> openCommands{0};
    // Set while burning offline: nothing more is sent to the client.
    std::atomic<bool> detached{false};
    // lineBuffer holds a line read during a job, not yet executed. The
    // writer threads of a job clear it when they handle an accept command.
    std::atomic<bool> linePending{false};
    // Who is at the other end: the peer's address, the client descriptions
    // (empty means "not given", shown as "unknown"), the user identity and,
    // once logged in, the account's password hash.
    struct Client {
        std::string peerAddress{"unknown"};
        std::optional<std::string> system;
        std::optional<std::string> systemDetail;
        std::optional<std::string> id;
        std::optional<std::string> userName;
        std::optional<std::string> userId;
        std::optional<std::string> passwordHash;
    } client;
    std::atomic<bool> showCdrecord{false};
    std::atomic<bool> showMkisofs{false};
    Options options;
    // The open spool session, none until a session command opens one.
    std::unique_ptr<Session> session;
    bool quitRequested = false;

private:
    // ---- Used by the connection's own code only.
    // When the open session was opened (the history's durations).
    time_t sessionTime = 0;
    // Keeps the current command line in logDir/lineStr/pid<pid>.<counter>:
    // the line and zero bytes, 1024 in all; nothing once the connection has
    // saved DiskLimits::savedLinesPerConnection lines.
    void saveLineStr();
    // Hands `line` to the part of the running job that holds the writer its
    // "W" prefix names (not the calling thread's own); false when it names none.
    bool forwardToJobPart(const char* line);
    static constexpr int kMaxWords = 6;
    // Splits, decodes, logs and gates the line in lineBuffer, then runs the
    // command. Raises the command's failure.
    void dispatch();
    // Adds the writer prefix, logs below level 10, writes. Raises "Internal
    // error: Has no writer" in a multi-writer job on a thread without one.
    void sendRaw(const std::string& line, int level);
    void requireLogin() const;  // "Not logged in."
    // Decodes a command argument in place by the connection's protocol level
    // and the configured UTF-8 setting.
    void decodeArgument(char* word) const;
    // True when a command line can be read without waiting longer than
    // `milliseconds` (buffered bytes count; so does the end of input).
    bool inputReady(int milliseconds);
    // copySupport is on and the configuration found a drive to copy from.
    static bool copyPossible();
    // Every write to the socket happens under it.
    std::mutex writeLock;
    Thread* const ownerThread;
    Socket* const socket;
    InputStream* const input;
    // Held by a job command that consumes the session (burnSession,
    // createImage, readImage): the session is closed when the command
    // returns, successfully or not.
    struct SessionConsumed {
        Connection& server;
        ~SessionConsumed();
    };
    // A session this connection made without a name (or anonymously): it
    // leaves the spool when the connection ends or opens another one.
    std::string registeredSessionId;
    // The user part of this connection's session names: userId, or ":" and
    // userId when it is not logged in.
    std::string sessionUserPart() const;
    // projectsDir/<user>/<name>; "Cannot open <path>" when longer than 1023.
    std::string projectPath(const char* name) const;

protected:
    // The words of a command line: word[0] is the command, count is 0 for an
    // empty line. The words point into wordBuffer.
    struct Words {
        int count = 0;
        char* word[kMaxWords] = {};
        const char* arg(int index) const { return index < count ? word[index] : nullptr; }
    };

    // Called with the table name of each known command just before it runs,
    // once the gates have passed it.
    virtual void commandStarting(const char* name) { (void)name; }

private:
    using Handler = void (Connection::*)(const Words&);
    struct Command {
        const char* name;
        Handler handler;
    };
    static const Command kCommands[];

    // Reads one line of at most kLineSize - 1 bytes up to a LF (not stored)
    // into lineBuffer; false at end of input with nothing read. A longer
    // line is cut and its rest read as the next line, except the rest of a
    // login or changePassword line, which is discarded.
    bool readCommandLine();
    // Waits for the next command; after maxIdleMinutes without input while
    // no job of the session runs, sends "ERR idle for N minutes", logs it
    // and returns false.
    bool waitForCommand();
    void finalLine(const char* prefix, const std::string& text);
    bool mayCommunicate() const;
    Words splitWords();
    void logCommandLine(const Words& words) const;

    // Mails the new account's password; true when the mail program took the
    // whole message and exited with status 0.
    bool mailPassword(const char* address, const char* user, const char* password);

    // Checks the password of `name`; on success the connection is logged in.
    void verifyLogin(const char* name, const char* password);
    // Counts, logs and slows down a failed login.
    void loginFailed(const char* name);

    void commandChangePassword(const Words& words);
    void commandLogin(const Words& words);
    void commandNewAccount(const Words& words);
    void commandNoop(const Words& words);
    void commandQuit(const Words& words);
    void commandSetProtocol(const Words& words);
    void commandSystem(const Words& words);
    void commandUser(const Words& words);
    void commandResetOptions(const Words& words);
    void commandWithoutReply(const Words& words);

    // ---- Sessions and uploads (ConnectionSession.cpp).
public:
    // This connection as the opener of a spool session.
    Store::Opener opener();

private:
    // Closes the open session and removes a registered one (destruction).
    void releaseSession();
    // Reads and drops what is left of a data command's announced bytes, so
    // they are never taken for command lines.
    void discardAnnounced(long long remaining);
    void openSession(const Words& words, bool newWanted);
    void commandCloseSession(const Words& words);
    void commandGetSessionInfo(const Words& words);
    void commandListSessions(const Words& words);
    void commandMkdir(const Words& words);
    void commandNewSession(const Words& words);
    void commandOpenSession(const Words& words);
    void commandPutDummy(const Words& words);
    void commandPutFile(const Words& words);
    void commandPutFileContinue(const Words& words);
    void commandPutFileEnd(const Words& words);
    void commandPutFileStart(const Words& words);
    void commandRemove(const Words& words);

    // ---- The set... commands (ConnectionOptions.cpp).
    // The flag commands (setDAO, setJoliet, ...): the option of the word to 1.
    void commandSetFlag(const Words& words);
    void commandSetAcceptKey(const Words& words);
    void commandSetBootImage(const Words& words);
    void commandSetCopies(const Words& words);
    void commandSetMedium(const Words& words);
    void commandSetOverburn(const Words& words);
    void commandSetProjectInfo(const Words& words);
    void commandSetShowCdrecord(const Words& words);
    void commandSetShowMkisofs(const Words& words);
    void commandSetSpeed(const Words& words);
    void commandSetVerify(const Words& words);
    void commandSetVolumeID(const Words& words);
    void commandSetWaitForEmptyCD(const Words& words);
    void commandSetWriteProtection(const Words& words);
    void commandSetWriter(const Words& words);

    // ---- Projects (ConnectionProjects.cpp).
public:
private:
    // While a project file is open: appends a line of the project vocabulary
    // to it and replies (true), or closes it for any other command (false).
    bool recordProjectLine(const char* command);
    void closeProject();
    void commandListProjects(const Words& words);
    void commandLoadProject(const Words& words);
    void commandSaveProject(const Words& words);
    // The project file open for recording and its path; the bytes written
    // into it and those of the user's other project files when it was opened.
    FilePointer projectFile;
    std::string projectFilePath;
    long long projectBytes = 0;
    long long otherProjectBytes = 0;

    // ---- The export directory and tracks (ConnectionExport.cpp, ConnectionTracks.cpp).
    void commandLinkFile(const Words& words);
    void commandLinkTrack(const Words& words);
    void commandList(const Words& words);
    void commandPutTrack(const Words& words);
    void commandStat(const Words& words);

    // ---- Unknown commands (ConnectionLineStr.cpp).
public:
    // The same for `line`; then removes the oldest saved lines of the
    // directory until at most `keepAtMost` are left.
    static void saveLineStr(const std::string& logDir, const char* line, int keepAtMost);

private:
    char wordBuffer[kLineSize] = {};
    int savedLineCount = 0;  // unknown lines this connection had saved
    int failedLogins = 0;
    // The last line read was cut at the line limit; its rest comes next.
    bool lineWasCut = false;
    // That rest belongs to a password-bearing command and is skipped.
    bool discardContinuation = false;
    // The bound on the rest of a command line once its first byte is read.
    std::chrono::milliseconds lineLimit() const;
    // A burnSession of this connection runs (its parts wait or write).
    bool burnRunning() const;
    // Ends the session of a peer that stopped inside a command line: "ERR
    // idle for N minutes" and a log line.
    void endStalledLine();

    // ---- Jobs (ConnectionJobs.cpp): the connection as the sink of the job
    // it runs. Lines go to the client as the protocol gives them; waits read
    // the client's cancel and accept commands.
public:
    // True when the connection thread finds a "cancel" line; another line
    // is kept for after the job. Never blocks; false on any other thread.
    bool isCommandCancelled();
    // While a job waits for a writer or a disc: takes a line handed over by
    // another writer's thread, or (when `mayRead` and on the connection
    // thread) reads one from the client, and handles the accept commands.
    // True means the wait ends. Raises "Internal error: Has no writer".
    bool filterCancel(Job& job, bool mayRead);
    // Who a job of this connection is for, as the connection stands now.
    Job::Owner jobOwner();
    // The job the connection runs, null between jobs (set by the job
    // commands; tests set it too).
    Job* runningJob() const { return currentJob.load(); }
    void setRunningJob(Job* job) { currentJob = job; }

private:
    // In the session queue: "HINT rank N"; the wait shows the writer states
    // and watches the client (a line ends it), or only lets the time pass
    // once the client went (offline).
    void rankChanged(int rank) override;
    bool waitCancelled(int milliseconds) override;
    // JobSink, reached through the job.
    void line(const char* name, const std::string& text) override;
    void code(int code, const std::string& text, int level) override;
    void finished(const std::string& text) override;
    bool framed(const char* bytes, size_t size) override;
    void detach() override;
    bool queueWaitEnds(Job& job, int milliseconds) override;
    bool discWaitEnds(Job& job, int milliseconds) override;
    bool othersRunningWatch(Job& job) override;
    bool cancelRequested() override;
    // While waiting in a queue (for a job, or for a session when `job` is
    // null) without a writer of its own: true when the client sent a line
    // (it runs after the wait; "cancel" then ends quietly) or closed the
    // connection, which cancels the whole job. With a writer, filterCancel
    // decides. On a worker thread of a multi-copy job: true once the part
    // is no longer wanted.
    bool cancelWhileQueued(Job* job, bool mayRead);
    // Runs `body` on a job of this connection's options and session: the
    // sink, the edition, the connection's identity. A failure of a job that
    // went offline ends its record.
    void runJob(const std::function<void(Job&)>& body);
    // While the connection's own part of a multi-copy job is over and the
    // others still run: waits a moment for a client line; end of input or a
    // cancel line marks the job cancelled; a line is kept for after the job.
    bool watchClientWhileWaiting(Job& job);
    void commandBlank(const Words& words);
    void commandBurnSession(const Words& words);
    void commandCreateImage(const Words& words);
    void commandBurnCopy(const Words& words);
    void commandReadImage(const Words& words);
    std::shared_ptr<Edition> policy;
    std::unique_ptr<LiveSessions::Presence> presence;
    std::atomic<Job*> currentJob{nullptr};
    // Numbers the tool logs of all the connection's jobs; the parts of a
    // multi-writer job count on it at once.
    std::atomic<int> toolRunCounter{0};
    // When the connection's last burnSession began (the history's duration).
    time_t jobStartTime = 0;
};
