// One session of the command protocol on one connection: the greeting, the
// command loop, the reply grammar (any number of named or numbered lines, then
// exactly one "OK " or "ERR " line per command), the checks every command
// shares, and the look at client input while a long job runs.
//
// The object lives on the stack of its connection thread; the daemon creates
// the most derived class of the family (Connection, DVDplusRW, ServerElite).
// Other threads of a multi-writer job may send lines and replies on it.
//
// Connection.cpp holds construction, destruction and the process-wide session
// count; ServerFrame.cpp the command loop, replies and job-time input;
// ServerCommands.cpp dispatch and the command table; ServerAccounts.cpp
// login, the account commands and the client's identity; ServerSession.cpp
// sessions and uploads; ServerOptions.cpp the set... commands;
// ServerProjects.cpp projects; ServerExport.cpp the export directory;
// ServerTracks.cpp putTrack and linkTrack; ServerLineStr.cpp unknown lines;
// ServerBurn.cpp the burn flow (blank, burnSession and its workers,
// createImage, the wait for a disc); ServerCopy.cpp readImage, burnCopy and
// verify.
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
#include "protocol/Options.h"
#include "protocol/QueueWaiter.h"
#include "protocol/Store.h"

class Config;
class InputStream;
class RecordingTools;
class Session;
class Socket;
class Thread;

class Connection : public QueueWaiter {
public:
    // A command line holds at most this many bytes and a terminating NUL.
    static constexpr int kLineSize = 1024;
    static constexpr int kMaxWords = 6;

    // Registers the session and looks up its peer. `socket` is borrowed and
    // outlives the object.
    explicit Connection(Socket* socket);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // ---- Operations the DVD and edition classes replace, in this order.
    // The text for an image's preparer field; here the text unchanged.
    virtual std::string preparerText(const std::string& text);
    // Returns when DVDs of type `medium` can be written; raises otherwise.
    virtual void checkMediumSupport(const std::string& medium);
    // Whether the disc in the connection's writer may be used.
    virtual bool isMediumOK();
    // The upload steps behind putFileStart, putFileContinue and putFileEnd,
    // on the open session. `consumed` counts the bytes read from `in`;
    // `reference` names an earlier upload to reuse (empty: none; the base
    // class ignores it). putFileContinue returns the text of its OK line.
    virtual std::string putFileContinue(InputStream* in, long long bytes, long long& consumed);
    virtual void putFileEnd(int mode, long long modificationTime);
    virtual void putFileStart(const std::string& target, const std::string& reference);
    // Reads the disc's table of contents into the writer's MediumInfo.
    virtual void readTOC();
    virtual void run_cdrecordBlank(const std::string& blankType);
    virtual void writeDVD();
    // The HINT lines of the greeting that tell the client what is offered.
    virtual void sendFeatures();
    // One code line 199 per configured writer while a job waits.
    virtual void sendWriterStates();

    // ---- The connection frame.
    // The greeting, then one command after the other until quitRequested.
    void run();
    void greet();
    // Reads, checks and executes one command line; a raised Exception
    // becomes the command's ERR line.
    void processCommand();
    // Splits, decodes, logs and gates the line in lineBuffer, then runs the
    // command. Raises the command's failure.
    void dispatch();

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
    // Adds the writer prefix, logs below level 10, writes. Raises "Internal
    // error: Has no writer" in a multi-writer job on a thread without one.
    void sendRaw(const std::string& line, int level);
    // Writes `text` up to and including its first line end (one is added
    // when it has none) under writeLock.
    void writeLine(const std::string& text);

    // ---- Checks shared by the commands.
    void requireLogin() const;    // "Not logged in."
    void requireSession() const;  // "no open session"
    // Raises "file name contains /../" when a component of `path` is "..".
    static void checkFileName(const char* path);
    // Decodes a command argument in place by the connection's protocol level
    // and the configured UTF-8 setting.
    void decodeArgument(char* word) const;
    static void decodeArgument(char* word, int protocolLevel, bool utf8);

    // ---- Client input while a job runs.
    // True when the connection thread finds a "cancel" line; another line
    // is kept for after the job. Never blocks; false on any other thread.
    bool isCommandCancelled();
    // While a job waits for a writer or a disc: takes a line handed over by
    // another writer's thread, or (when `mayRead` and on the connection
    // thread) reads one from the client, and handles the accept commands.
    // True means the wait ends. Raises "Internal error: Has no writer".
    bool filterCancel(bool mayRead);
    // True when a command line can be read without waiting longer than
    // `milliseconds` (buffered bytes count; so does the end of input).
    bool inputReady(int milliseconds);

    // ---- Names and identity.
    // logDir/<user>/<start time>.<run number>: the next tool log of the session.
    std::string toolLogName();
    static std::string toolLogName(const std::string& logDir, const std::string& user,
                                   time_t startTime, int runNumber);
    // The user identity as one safe path component: "/" becomes "_" and the
    // components "." and ".." cannot result.
    static std::string pathComponent(const std::string& identity);
    // The text shown for a client description field: its value or "unknown".
    static const std::string& shown(const std::optional<std::string>& field);
    bool loggedIn() const { return passwordHash.has_value(); }
    // Raises "reserved user name" or "invalid user name" for a name that
    // newAccount must not create.
    static void checkNewAccountName(const char* name);
    // Raises "invalid eMail address" unless `address` is a plain address
    // that the mail program takes as one recipient, never as an option, a
    // file or a command.
    static void checkMailAddress(const char* address);
    // Eight capital letters from the operating system's random source.
    static std::string randomPassword();
    // Failed logins on one connection: each one after the third waits
    // before its ERR line; the tenth ends the connection.
    static constexpr int kLoginFailuresBeforeDelay = 3;
    static constexpr int kLoginFailuresBeforeEnd = 10;
    static constexpr std::chrono::milliseconds kLoginFailureDelay{2000};
    // How long one minute of maxIdleMinutes lasts; tests shorten it. A
    // daemon started with DRAVNEL_IDLE_MINUTE_MS (1 to 60000) in its
    // environment begins with that.
    static void setIdleMinuteLength(std::chrono::milliseconds length);
    // How long a peer may send nothing inside the data of a command (an
    // upload, a track, bytes skipped) before its connection ends; the rest
    // of a command line has the idle limit (this one when maxIdleMinutes is
    // 0 or a job runs). DRAVNEL_TRANSFER_STALL_MS (1 to 60000) in the
    // daemon's environment shortens it; takes effect for new connections.
    static constexpr std::chrono::milliseconds kTransferStallTime{60000};
    static void setTransferStallTime(std::chrono::milliseconds limit);
    // A test seam's length of time: the variable `name` of the daemon's
    // environment holding 1 to `maximum` milliseconds, else `fallback`.
    static long millisecondsFromEnvironment(const char* name, long fallback, long maximum);
    // Replaces the wait after a failed login, so tests need not wait. A
    // daemon started with DRAVNEL_LOGIN_DELAY_MS (1 to 2000) begins with that.
    static void setLoginFailureDelay(std::chrono::milliseconds delay);
    // The wait of a password check that failed for the `failures`th time
    // (counted by the caller: per connection for login, per peer for the
    // configuration editor): none for the first three, then the delay.
    static void waitAfterFailedLogin(int failures);
    // Seconds the gate may stay silent during a PAM login.
    static constexpr int kPamLineTimeout = 30;
    // copySupport is on and the configuration found a drive to copy from.
    static bool copyPossible();

    // ---- The process-wide session count and the deferred reload.
    // Reloads at once when no session is live, else when the last one ends.
    static void reloadWhenIdle();
    // What a reload does (read the configuration again, rebuild the shared
    // objects); runs under the session-count lock.
    static void setReloadAction(std::function<void()> action);
    static int liveSessions();
    // A number no connection has had before (connections, and jobs without
    // one, wait in the queues under such numbers).
    static int takeConnectionNumber();
    static bool reloadIsPending();

    // ---- Connection state, read by the job, store and status code.
    // Every write to the socket happens under it.
    std::mutex writeLock;
    Thread* const ownerThread;
    std::atomic<int> writersInJob{0};
    int connectionNumber = 0;
    int readerDrive = -1;
    const time_t startTime;
    time_t sessionTime = 0;
    time_t jobStartTime = 0;
    Socket* const socket;
    InputStream* const input;
    char lineBuffer[kLineSize] = {};
    // Numbers the tool logs; the parts of a multi-writer job count on it at once.
    std::atomic<int> toolRunCounter{0};
    uint32_t bytesAnnounced = 0;
    // Commands received that still owe their final line.
    std::atomic<int> openCommands{0};
    // Set while burning offline: nothing more is sent to the client.
    std::atomic<bool> detached{false};
    // lineBuffer holds a line read during a job, not yet executed. The
    // writer threads of a job clear it when they handle an accept command.
    std::atomic<bool> linePending{false};
    std::string peerAddress{"unknown"};
    // Client descriptions; empty means "not given" (shown as "unknown").
    std::optional<std::string> clientSystem;
    std::optional<std::string> clientSystemDetail;
    std::optional<std::string> clientId;
    std::optional<std::string> clientUserName;
    std::optional<std::string> userId;
    // Set once logged in.
    std::optional<std::string> passwordHash;
    std::atomic<bool> showCdrecord{false};
    std::atomic<bool> showMkisofs{false};
    Options options;
    // The open spool session, none until a session command opens one.
    std::unique_ptr<Session> session;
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
    bool quitRequested = false;

protected:
    // The words of a command line: word[0] is the command, count is 0 for an
    // empty line. The words point into wordBuffer.
    struct Words {
        int count = 0;
        char* word[kMaxWords] = {};
        const char* arg(int index) const { return index < count ? word[index] : nullptr; }
    };

    // Closes the tray of the connection's writer after an accept command
    // during a wait for a disc.
    virtual void closeTray() {}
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

    // Raises "Could not authenticate with PAM" unless the gate accepts the
    // password, or "timeout" when it stays silent too long.
    void authenticateWithPam(const char* user, const char* password);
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

    // ---- Sessions and uploads (ServerSession.cpp).
public:
    // While waiting in a queue without a writer of its own: true when the
    // client sent a line (it runs after the wait; "cancel" then ends
    // quietly) or closed the connection, which cancels the whole job. With a
    // writer, filterCancel decides. On a worker thread of a multi-copy job:
    // true once the part is no longer wanted.
    bool cancelWhileQueued(bool mayRead);
    // In a queue: "HINT rank N"; the wait shows the writer states and
    // watches the client (cancelWhileQueued), or only lets the time pass
    // once the client went (offline).
    void rankChanged(int rank) override;
    bool waitCancelled(int milliseconds) override;
    // The user part of this connection's session names: userId, or ":" and
    // userId when it is not logged in.
    std::string sessionUserPart() const;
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

    // ---- The set... commands (ServerOptions.cpp).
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

    // ---- Projects (ServerProjects.cpp).
public:
    // Raises "invalid project name" unless `name` is a plain file name: not
    // empty, no "/", not "." or "..".
    static void checkProjectName(const char* name);
    // projectsDir/<user>/<name>; "Cannot open <path>" when longer than 1023.
    std::string projectPath(const char* name) const;

    // What clients may leave on disk besides their spool sessions. Project
    // files: each at most projectFileBytes, all of one user together at most
    // userProjectBytes, at most projectsPerUser of them. Unknown command
    // lines: at most savedLinesPerConnection kept per connection, and
    // savedLinesInAll files in logDir/lineStr, the oldest removed first.
    struct DiskLimits {
        long long projectFileBytes = 4LL << 20;
        long long userProjectBytes = 32LL << 20;
        int projectsPerUser = 1000;
        int savedLinesPerConnection = 100;
        int savedLinesInAll = 1000;
    };
    static DiskLimits diskLimits();
    // Replaces the limits process-wide, so tests need not fill megabytes.
    static void setDiskLimits(const DiskLimits& limits);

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

    // ---- The export directory and tracks (ServerExport.cpp, ServerTracks.cpp).
    void commandLinkFile(const Words& words);
    void commandLinkTrack(const Words& words);
    void commandList(const Words& words);
    void commandPutTrack(const Words& words);
    void commandStat(const Words& words);

    // ---- Unknown commands (ServerLineStr.cpp).
public:
    // Keeps the current command line in logDir/lineStr/pid<pid>.<counter>:
    // the line and zero bytes, 1024 in all; nothing once the connection has
    // saved DiskLimits::savedLinesPerConnection lines.
    void saveLineStr();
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
    static std::atomic<long> loginFailureDelayMs;
    static std::atomic<long> idleMinuteMs;
    static std::atomic<long> transferStallMs;
    // The bound on the rest of a command line once its first byte is read.
    std::chrono::milliseconds lineLimit() const;
    // Ends the session of a peer that stopped inside a command line: "ERR
    // idle for N minutes" and a log line.
    void endStalledLine();

    // ---- Burn jobs (ServerBurn.cpp): blank, burnSession, createImage.
public:
    class Worker;
    // The tool runs of the recording layer; a Connection without them refuses jobs.
    void setRecordingTools(std::unique_ptr<RecordingTools> tools);
    RecordingTools& recordingTools();
    void blankDisc(const std::string& commandText);
    void burnSession();
    void burnOnWriter(int queueId);
    void burnCopies();
    // For a part of a multi-copy job run by a worker thread, while it waits
    // for a writer: true when it is no longer wanted (the job was cancelled,
    // or every copy has been taken by the other parts).
    bool partNoLongerWanted();
    // A part of the running job was cancelled while it waited (the client
    // cancelled or went away): every other part ends too.
    void cancelJob() { cancelSeen = true; }
    // Hands `line` to the part of this job that holds the writer its "W"
    // prefix names (not the calling thread's own); false when it names none.
    bool forwardToJobPart(const char* line);
    // Returns when a usable disc is in the reserved writer; raises
    // "reservation timeout" or "reservation cancelled".
    void waitForMedium();
    void sendReservationNotice();
    void clearImageFile(int writer);
    int noDisc(bool openTray);
    void eject();
    // After a failed job: ejects a disc that is still in the writer when
    // ejectOnDone is on; a failure of the eject itself is ignored.
    void ejectAfterFailure(const Config& config);
    void loadTray();
    void readATIP();
    void readMsinfo();
    void run_mkisofs();
    void run_cdrecord();
    // The sessions and CDinfos history lines of the calling thread's writer.
    void writeSessionRecord(const std::string& types, const std::string& result);
    // Code lines, each followed by its raw bytes (the 701 lines of an image
    // and their sectors), in one piece under writeLock; false when the
    // connection took fewer bytes.
    bool sendFramed(const char* bytes, size_t size);
    // What the DVD write of the current copy writes: 0 a copy of the disc in
    // the reader drive, 1 the session's data directory, 2 the session's image
    // file. Set by the job flow before writeDVD.
    std::atomic<int> dvdMode{1};
    // Cleared when growisofs reloaded the tray; the verify run reads the
    // disc once before verifying when it is clear.
    std::atomic<bool> trayLoaded{true};
    // How long waitForMedium looks for input between two probes (5 s;
    // shorter in tests), process-wide. A daemon started with
    // DRAVNEL_MEDIUM_POLL_MS (1 to 5000) in its environment begins with that.
    static void setMediumPollMilliseconds(int milliseconds);

private:
    // While the connection's own part of a multi-copy job is over and the
    // others still run: waits a moment for a client line; end of input or a
    // cancel line marks the job cancelled; a line is kept for after the job.
    void watchClientWhileWaiting();
    void commandBlank(const Words& words);
    void commandBurnSession(const Words& words);
    void commandCreateImage(const Words& words);
    // The shared copy counts of a multi-writer job; guarded by the job-count
    // mutex in ServerBurn.cpp (level 4, a leaf among the job's locks).
    int copiesToWrite = 0;
    int copiesWritten = 0;
    // The client cancelled the running job, or went away while it waited:
    // set by the connection thread, seen by every part of the job, which
    // then ends its wait and starts no further copy. Cleared when a job starts.
    std::atomic<bool> cancelSeen{false};
    std::unique_ptr<RecordingTools> tools;

    // ---- Reading, copying and verifying (ServerCopy.cpp): readImage,
    // burnCopy and the verification after a write.
public:
    // Reads the disc in a writer into the session's current track (an
    // image), ejects it and completes the command with "readcd success".
    void readImage();
    // Copies the master in a reader drive onto the requested number of discs.
    void copyDisc();
    // Compares the disc just written with what it was written from; returns
    // when it is good, when there is nothing to compare (laser off, an audio
    // session) or when the client cancelled. Raises the failure otherwise.
    void verify();
    void ejectReader();
    long long run_readcd(long long start, long long count);
    void run_readcd();
    void run_cdrdaoCopy();
    void run_cdrecordCopy();

private:
    void commandBurnCopy(const Words& words);
    void commandReadImage(const Words& words);
};
