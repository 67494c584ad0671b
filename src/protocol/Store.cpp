#include "protocol/Store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "protocol/Connection.h"
#include "protocol/Session.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"

namespace {

// The last character stays even if it is a slash, so "/spool//" becomes "/spool" but "/" remains
// the root.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// With "-" replaced as well, the first "-" in a session identifier is the separator between user
// part and name: "a-b/c" becomes "a_b_c".
std::string safeWord(const std::string& text) {
    std::string word = text;
    for (char& c : word)
        if (c == '/' || c == '-')
            c = '_';
    return word;
}

// The entries of a directory other than "." and "..", in directory order.
bool entriesOf(const std::string& path, std::vector<std::string>& names) {
    std::optional<std::vector<std::string>> found = Directory::namesIn(path);
    if (!found)
        return false;
    names.insert(names.end(), found->begin(), found->end());
    return true;
}

}  // namespace

Store::Store(std::shared_ptr<const Config> snapshot)
    : config(std::move(snapshot)),
      spoolDir(withoutTrailingSlashes(config->active().spoolDir().str())),
      maxOpen(std::max(1, config->active().maxOpenSessions())),
      table(static_cast<size_t>(maxOpen), nullptr),
      described(static_cast<size_t>(maxOpen)),
      imageOnSpoolDevice(static_cast<size_t>(config->writers.count), false) {
    Log& log = Log::instance();
    struct statvfs fs {};
    if (statvfs(spoolDir.c_str(), &fs) == 0 && fs.f_frsize > 0)
        block = static_cast<long long>(fs.f_frsize);
    reserved = static_cast<long long>(config->reservedMBytes.load()) * 1048576 / block;

    int imagesOnSpool = 0;
    if (!config->imageOnTheFly) {
        for (int i = 0; i < config->writers.count; ++i) {
            const std::string image = config->writers[i].imageFile.str();
            UniqueFd file(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!file.valid())
                throw new Exception("can't create imageFile");
            struct stat imageStat {};
            if (fstat(file.get(), &imageStat) != 0)
                throw new Exception("can't stat imageFile");
            struct stat spoolStat {};
            if (stat(spoolDir.c_str(), &spoolStat) != 0)
                throw new Exception("can't stat spoolDir");
            log.logf(3, "imageFileDevice = %d, spoolDirDevice = %d",
                     static_cast<int>(imageStat.st_dev), static_cast<int>(spoolStat.st_dev));
            if (imageStat.st_dev == spoolStat.st_dev) {
                imageOnSpoolDevice[static_cast<size_t>(i)] = true;
                ++imagesOnSpool;
            }
        }
    }
    maxSpoolKB = maxSpoolSizeKB(config->maxMBytesInSpoolDir.load(),
                                config->maxMBytesPerSession.load(), imagesOnSpool);

    std::vector<std::string> names;
    entriesOf(spoolDir, names);
    for (const std::string& name : names) {
        const std::string path = spoolDir + "/" + name;
        int files, tracks, sizeKB;
        if (isSessionDirectory(path) && Session::readInfo(path, files, tracks, sizeKB)) {
            ++onDisk;
            const long long bytes = static_cast<long long>(std::max(0, sizeKB)) * 1024;
            sessionBytes[name] = bytes;
            spoolBytes += bytes;
        }
    }
    log.logf(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", onDisk,
             kilobytesOf(spoolBytes), reserved);
}

Store::~Store() = default;

long long Store::blocksOf(long long bytes, long long blockSize) {
    return bytes <= 0 ? 0 : bytes / blockSize + (bytes % blockSize > 0 ? 1 : 0);
}

long long Store::maxSpoolSizeKB(int maxMBytesInSpoolDir, int maxMBytesPerSession,
                                int imagesOnSpoolDevice) {
    return static_cast<long long>(maxMBytesInSpoolDir) * 1024 -
           static_cast<long long>(maxMBytesPerSession) * 1024 * imagesOnSpoolDevice;
}

// Cutting the user part at 63 keeps the "-" within the final 64 characters, whatever its length. A
// user part of 10 characters leaves 53 for the name. An empty name yields the bare prefix that
// listSessions searches for.
std::string Store::sessionIdentifier(const std::string& userPart, const std::string& name) {
    std::string identifier = safeWord(userPart).substr(0, 63) + "-" + safeWord(name);
    return identifier.substr(0, 64);
}

std::string Store::sessionPath(const std::string& name) const {
    return withoutTrailingSlashes(spoolDir + "/" + name);
}

// Uses lstat for both checks, so a symbolic link is accepted neither as the directory nor as the
// info file.
bool Store::isSessionDirectory(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           lstat((path + "/" + Session::kInfoFile).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void Store::removeTree(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        // The names are collected first and the children removed before the directory itself,
        // because rmdir only succeeds on an empty one.
        std::vector<std::string> names;
        entriesOf(path, names);
        for (const std::string& name : names)
            removeTree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::unique_ptr<Session> Store::createSession(const Opener& opener, const std::string& userPart,
                                              const std::string& name, bool newWanted) {
    const std::string identifier = sessionIdentifier(userPart, name);
    const int key = opener.key;
    sessionQueue.add(key);
    try {
        if (WriterQueues::waitForService(opener.waiter, sessionQueue, maxOpen - 1, key))
            throw new Exception("Waiting for session cancelled.");

        std::lock_guard<std::mutex> guard(mutex);
        if (isOpenLocked(identifier))
            throw new Exception("The session ID is already active.");
        const std::string path = sessionPath(identifier);
        bool isNew = true;
        if (isSessionDirectory(path)) {
            if (newWanted) {
                deleteSessionDirectory(identifier);
            } else {
                // Eviction goes by this time: the session counts as used now.
                utimes(path.c_str(), nullptr);
                isNew = false;
            }
        } else if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
            throw new Exception("Cannot get session directory.");
        }
        size_t slot = 0;
        while (slot < table.size() && table[slot])
            ++slot;
        if (slot == table.size())
            throw new Exception("internal error in Store::createSession3");
        auto session = std::make_unique<Session>(shared_from_this(), key, identifier, path);
        if (isNew)
            ++onDisk;
        // From now on the store counts for the session what the session
        // counts for itself: nothing when new, its info file's size when
        // reopened (also when that changed since the scan).
        long long& counted = sessionBytes[identifier];
        spoolBytes += session->sizeInBytes() - counted;
        counted = session->sizeInBytes();
        table[slot] = session.get();
        // Copied now, on the connection's own thread: the status page reads
        // these while the connection goes on changing its fields.
        described[slot] = {opener.user, opener.peer, name, time(nullptr), 0};
        ++openCount;
        return session;
    } catch (Exception*) {
        sessionQueue.remove(key);
        throw;
    }
}

void Store::unregister(Session* session) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        bool found = false;
        for (size_t slot = 0; slot < table.size(); ++slot) {
            if (table[slot] == session) {
                table[slot] = nullptr;
                described[slot] = OpenSession();
                --openCount;
                found = true;
                break;
            }
        }
        if (!found)
            Log::instance().log(3, "internal error in Store::unregister");
    }
    // Done after the slot is cleared and the mutex released. In the other order, the next
    // connection let through could find the table still full and fail with an internal error.
    sessionQueue.remove(session->connection());
}

// The caller holds the mutex. Identifiers equal directory names in the spool, which is why
// freeSpaceLocked can pass an entry's name directly.
bool Store::isOpenLocked(const std::string& identifier) const {
    for (const Session* entry : table)
        if (entry && entry->identifier() == identifier)
            return true;
    return false;
}

bool Store::isOpen(const std::string& identifier) {
    std::lock_guard<std::mutex> guard(mutex);
    return isOpenLocked(identifier);
}

void Store::removeSession(const std::string& identifier) {
    std::lock_guard<std::mutex> guard(mutex);
    if (isOpenLocked(identifier))
        throw new Exception("Cannot remove an active session.");
    deleteSessionDirectory(identifier);
}

void Store::deleteSessionDirectory(const std::string& identifier) {
    Log& log = Log::instance();
    const std::string path = sessionPath(identifier);
    if (isSessionDirectory(path))
        --onDisk;
    // Exactly what was counted for it; a directory the store never counted
    // takes nothing from the others.
    if (auto counted = sessionBytes.find(identifier); counted != sessionBytes.end()) {
        spoolBytes = std::max(0LL, spoolBytes - counted->second);
        sessionBytes.erase(counted);
    }
    log.logf(3, "remove(%s)", path.c_str());
    waitForWriters();
    removeTree(path);
    log.logf(3, "remove(%s)", path.c_str());
}

// Polls once a second. A writer at 80 percent buffer fill holds the caller back; at 100 percent,
// or in another state, it does not. Callers here hold the mutex meanwhile, so other store
// operations that need it wait too.
void Store::waitForWriters() const {
    for (;;) {
        bool busy = false;
        for (int i = 0; i < config->writers.count && i < WriterStatus::kEntries; ++i) {
            const WriterStatus& entry = WriterStatus::at(i);
            if (entry.state.load() == WriterStatus::kWriting && entry.fifoPercent.load() < 100)
                busy = true;
        }
        if (!busy)
            return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

std::vector<std::string> Store::listSessions(const std::string& userPart, int maximum) {
    const std::string prefix = sessionIdentifier(userPart, "");
    std::vector<std::string> names;
    if (!entriesOf(spoolDir, names))
        throw new Exception("can't open spoolDir");
    std::vector<std::string> result;
    for (const std::string& name : names) {
        if (static_cast<int>(result.size()) >= maximum)
            break;
        // For the prefix "ann-", the entry "ann-backup" is listed as "backup", while an entry
        // named just "ann-" is skipped. Only the name is compared, not whether the entry is a
        // session directory.
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            result.push_back(name.substr(prefix.size()));
    }
    return result;
}

void Store::sessionInfo(const std::string& userPart, const std::string& name, int& files,
                        int& tracks, int& sizeKB) {
    const std::string path = sessionPath(sessionIdentifier(userPart, name));
    Log::instance().logf(3, "dir = %s", path.c_str());
    files = tracks = sizeKB = 0;
    // Zeroed again after a failed read, so the caller does not get partly filled values.
    if (isSessionDirectory(path) && !Session::readInfo(path, files, tracks, sizeKB))
        files = tracks = sizeKB = 0;
}

void Store::write(const std::string& identifier, const char* bytes, size_t count, int fd) {
    waitForWriters();
    const long long added = static_cast<long long>(count);
    {
        std::lock_guard<std::mutex> guard(mutex);
        spoolBytes += added;
        sessionBytes[identifier] += added;
        try {
            roomForLocked(added);
        } catch (Exception*) {
            releaseLocked(identifier, added);
            throw;
        }
    }
    // The bytes are counted and the room is there: the write itself needs no
    // lock, as nothing else touches an open session's files.
    try {
        size_t done = 0;
        bool evictedForRetry = true;
        while (done < count) {
            ssize_t n = ::write(fd, bytes + done, count - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            switch (n < 0 ? errno : ENOSPC) {
                case EBADF:
                    throw new Exception("bad file descriptor");
                case EFBIG:
                    throw new Exception("file to big");
                case EIO:
                    throw new Exception("hardware error");
                case ENOSPC: {
                    // The disk is fuller than the quota knows: make room and go
                    // on, unless the last round found nothing to evict.
                    if (!evictedForRetry)
                        throw new Exception("out of disk space");
                    std::lock_guard<std::mutex> guard(mutex);
                    evictedForRetry = freeSpaceLocked() > 0;
                    break;
                }
                default:
                    throw new Exception("unknown error");
            }
        }
    } catch (Exception*) {
        // Bytes that did not reach the disk do not count.
        std::lock_guard<std::mutex> guard(mutex);
        releaseLocked(identifier, added);
        throw;
    }
}

void Store::roomForLocked(long long added) {
    writtenSinceCheck += added;
    const bool overQuota = spoolBytes > maxSpoolKB * 1024;
    // Between two looks at the disk the bytes written since the last one
    // come off the room it found; a look is taken every few MiB, and on every
    // write once the room is that small.
    if (!overQuota && writtenSinceCheck < kRecheckBytes &&
        blocksOf(writtenSinceCheck, block) < checkedRoomBlocks - blocksOf(kRecheckBytes, block))
        return;
    freeSpaceLocked();
}

void Store::release(const std::string& identifier, long long bytes) {
    std::lock_guard<std::mutex> guard(mutex);
    releaseLocked(identifier, bytes);
}

void Store::releaseLocked(const std::string& identifier, long long bytes) {
    auto counted = sessionBytes.find(identifier);
    if (counted == sessionBytes.end() || bytes <= 0)
        return;
    const long long taken = std::min(bytes, counted->second);
    counted->second -= taken;
    spoolBytes = std::max(0LL, spoolBytes - taken);
}

void Store::freeSpace() {
    std::lock_guard<std::mutex> guard(mutex);
    freeSpaceLocked();
}

long long Store::imageReserveBlocks() const {
    if (config->imageOnTheFly)
        return 0;
    long long reserve = 0;
    const long long sessionBlocks =
        blocksOf(static_cast<long long>(config->maxMBytesPerSession.load()) * 1048576, block);
    for (size_t i = 0; i < imageOnSpoolDevice.size(); ++i) {
        if (!imageOnSpoolDevice[i])
            continue;
        struct stat image {};
        // What an image already occupies is missing from the free blocks, so only its remaining
        // growth is reserved. With 700 MB sessions and 4096-byte blocks, a 100 MB image leaves
        // 179200 - 25600 = 153600 blocks. A missing image reserves the full amount, one beyond the
        // session size nothing.
        long long used = stat(config->writers[static_cast<int>(i)].imageFile.cstr(), &image) == 0
                             ? blocksOf(image.st_size, block)
                             : 0;
        reserve += std::max(0LL, sessionBlocks - used);
    }
    return reserve;
}

int Store::freeSpaceLocked() {
    Log& log = Log::instance();
    int evicted = 0;
    for (;;) {
        struct statvfs fs {};
        long long available = LLONG_MAX;
        if (statvfs(spoolDir.c_str(), &fs) == 0)
            available = static_cast<long long>(fs.f_bavail) *
                        static_cast<long long>(fs.f_frsize ? fs.f_frsize : block) / block;
        const long long needed = imageReserveBlocks() + reserved;
        const bool overQuota = spoolBytes > maxSpoolKB * 1024;
        if (available > needed && !overQuota) {
            checkedRoomBlocks = available - needed;
            writtenSinceCheck = 0;
            return evicted;
        }
        log.logf(4, "freeSpace: free = %lld, reserved = %lld", available, needed);
        if (overQuota)
            log.logf(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld", kilobytesOf(spoolBytes),
                     maxSpoolKB);

        // The closed session modified longest ago; the first met on a tie.
        std::vector<std::string> names;
        entriesOf(spoolDir, names);
        std::string oldest;  // its identifier
        timespec oldestTime{};
        for (const std::string& name : names) {
            const std::string path = spoolDir + "/" + name;
            struct stat info {};
            if (!isSessionDirectory(path) || isOpenLocked(name) || lstat(path.c_str(), &info) != 0)
                continue;
            const timespec& modified = info.st_mtim;
            if (oldest.empty() || modified.tv_sec < oldestTime.tv_sec ||
                (modified.tv_sec == oldestTime.tv_sec && modified.tv_nsec < oldestTime.tv_nsec)) {
                oldest = name;
                oldestTime = modified;
            }
        }
        if (oldest.empty())
            throw new Exception("out of disk space");
        deleteSessionDirectory(oldest);
        ++evicted;
    }
}

int Store::spoolSizeKB() {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(kilobytesOf(spoolBytes));
}

long long Store::spoolSizeBytes() {
    std::lock_guard<std::mutex> guard(mutex);
    return spoolBytes;
}

int Store::sessionsOnDisk() {
    std::lock_guard<std::mutex> guard(mutex);
    return onDisk;
}

int Store::openSessions() {
    std::lock_guard<std::mutex> guard(mutex);
    return openCount;
}

std::vector<Store::OpenSession> Store::openSessionList() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<OpenSession> list;
    for (size_t slot = 0; slot < table.size(); ++slot) {
        if (!table[slot])
            continue;
        // A session leaves the table (under this mutex) before it is gone,
        // and its size is read atomically.
        list.push_back(described[slot]);
        // The stored description keeps a size of 0; the current size goes only into the copy being
        // returned.
        list.back().sizeBytes = table[slot]->sizeInBytes();
    }
    return list;
}
