// The spool directory's owner: the table of open sessions and the queue of
// connections waiting for one, the session names, the quota (the spool's
// maximum size and the disk's free blocks, less room for writers' image
// files on the same device), eviction of the least recently modified closed
// sessions, and every write of session data.
//
// One object per configuration; RuntimeObjects builds it anew after each
// reload. Sessions keep the store that opened them.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Queue.h"

class Config;
class QueueWaiter;
class Session;

class Store : public std::enable_shared_from_this<Store> {
public:
    // One open session as the status page lists it: who opened it from
    // where (as the connection stood at the open), its name, when, and its
    // size now. The texts come from clients.
    struct OpenSession {
        std::string user;
        std::string peer;
        std::string name;
        time_t started = 0;
        long long sizeBytes = 0;
    };

    // Reads the settings, makes the writers' image files when images are
    // built as files ("can't create imageFile", "can't stat imageFile",
    // "can't stat spoolDir") and scans the spool for session directories.
    explicit Store(std::shared_ptr<const Config> config);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Who opens a session: the waiter and key it waits under in the session
    // queue, and the user and peer address the status page shows.
    struct Opener {
        QueueWaiter& waiter;
        int key;
        std::string user;
        std::string peer;
    };
    // Opens the session `name` of `userPart` for `opener`, waiting in the
    // session queue while maxOpenSessions are open ("Waiting for session
    // cancelled." when the waiter gives up). A new session replaces an old
    // directory; a reopened one is marked as used now.
    std::unique_ptr<Session> createSession(const Opener& opener, const std::string& userPart,
                                           const std::string& name, bool newWanted);
    // Called by the Session destructor: the session and its queue place go.
    void unregister(Session* session);
    // Deletes the session directory; "Cannot remove an active session.".
    void removeSession(const std::string& identifier);
    bool isOpen(const std::string& identifier);
    // Names of the user's entries in the spool, at most `maximum`.
    std::vector<std::string> listSessions(const std::string& userPart, int maximum);
    // Files, tracks and size (KB) of a session on disk; zeros when none.
    void sessionInfo(const std::string& userPart, const std::string& name, int& files, int& tracks,
                     int& sizeKB);
    std::string sessionPath(const std::string& name) const;
    // Writes all `count` bytes to `fd` for the session `identifier`,
    // counting them against the quota and evicting closed sessions for room.
    // "out of disk space", "bad file descriptor", "file to big", "hardware
    // error", "unknown error"; bytes not written do not count.
    void write(const std::string& identifier, const char* bytes, size_t count, int fd);
    // Takes back `bytes` written for the session `identifier` that were
    // deleted again (an upload that did not complete).
    void release(const std::string& identifier, long long bytes);
    // Evicts closed sessions until the quota holds; "out of disk space".
    void freeSpace();

    // The directory name of a session: user part, "-", name, with "/" and
    // "-" inside both made "_"; at most 64 characters.
    static std::string sessionIdentifier(const std::string& userPart, const std::string& name);
    // Blocks of `bytes` bytes, rounded up.
    static long long blocksOf(long long bytes, long long blockSize);
    // KB of `bytes` bytes, rounded up; no sum that could overflow.
    static long long kilobytesOf(long long bytes) {
        return bytes / 1024 + (bytes % 1024 > 0 ? 1 : 0);
    }
    // The spool's maximum in KB: its configured size less one session's room
    // for each image file on the spool device.
    static long long maxSpoolSizeKB(int maxMBytesInSpoolDir, int maxMBytesPerSession,
                                    int imagesOnSpoolDevice);
    static bool isSessionDirectory(const std::string& path);
    // Deletes a tree without following symbolic links; errors are ignored.
    static void removeTree(const std::string& path);

    // The spool's size: the bytes counted for the sessions on disk, in KB
    // rounded up.
    int spoolSizeKB();
    long long spoolSizeBytes();
    int sessionsOnDisk();
    int openSessions();
    // The open sessions, in the order of their places in the table; a copy
    // taken under the store mutex.
    std::vector<OpenSession> openSessionList();
    long long reservedBlocks() const { return reserved; }
    long long blockSize() const { return block; }
    long long maxSizeKB() const { return maxSpoolKB; }

private:
    bool isOpenLocked(const std::string& identifier) const;
    // Deletes the session directory `identifier` and takes back what was
    // counted for it.
    void deleteSessionDirectory(const std::string& identifier);
    // Waits while a writer is writing with its buffer not full, so a
    // deletion or a write does not starve it.
    void waitForWriters() const;
    void releaseLocked(const std::string& identifier, long long bytes);
    // Returns after making room, with the number of sessions evicted.
    int freeSpaceLocked();
    // freeSpaceLocked before a write of `added` bytes (already counted),
    // without looking at the disk while the room last found is ample.
    void roomForLocked(long long added);
    long long imageReserveBlocks() const;

    const std::shared_ptr<const Config> config;
    // The store mutex: guards everything below. Taken after the
    // session-count lock, before the queue mutexes; never held while a
    // connection waits in the session queue.
    std::mutex mutex;
    const std::string spoolDir;
    const int maxOpen;
    int openCount = 0;
    int onDisk = 0;
    std::vector<Session*> table;  // the open sessions, owned by their connections
    // What openSessionList tells of the session in the same place of table.
    std::vector<OpenSession> described;
    Queue sessionQueue;
    long long block = 4096;
    long long reserved = 0;
    // The free blocks beyond the reserves at the last look at the disk, and
    // the bytes written since; the disk is looked at again after
    // kRecheckBytes or when the room left may be smaller than that.
    static constexpr long long kRecheckBytes = 8LL << 20;
    long long checkedRoomBlocks = 0;
    long long writtenSinceCheck = 0;
    long long maxSpoolKB = 0;
    // The spool's size is counted in bytes, per session: a session adds
    // exactly what is written for it and its removal takes back exactly
    // what it added, so the total never drifts. Sessions found by the scan
    // count with the size of their info file.
    long long spoolBytes = 0;
    std::map<std::string, long long> sessionBytes;
    std::vector<bool> imageOnSpoolDevice;
};
