#include "protocol/Session.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "protocol/Store.h"

namespace {

// The most of an upload read before it is written: what the socket holds is
// taken up to this at once, so a fast peer costs few system calls.
constexpr size_t kCopyPiece = 1 << 20;
// The largest block of zeros putDummy writes at once.
constexpr size_t kZeroPiece = 65536;

// Creates `path` and its missing parents with mode 0700; stops at the
// first directory it cannot create.
void makeDirectories(const std::string& path) {
    // For "/a/b" the parts are "/a" and then "/a/b"; the search starts at 1 to pass over the
    // leading slash. Nothing is reported, so a caller that depends on the directory has to test
    // for it.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return;
        if (slash == std::string::npos)
            return;
    }
}

// "/a/b" gives "/a", while "/a" and a name without a slash both give "/".
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// A directory itself, not a link to one: a link may lead to files of the
// server that no client may change.
bool isOwnDirectory(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Times and modes are set on the entry itself, never through a link.
bool setTimes(const std::string& path, long long seconds) {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

void setMode(const std::string& path, int mode) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.valid())
        fchmod(file.get(), static_cast<mode_t>(mode) & 07777);
}

// Removes the image trees an interrupted build left in `directory`.
void removeImageTrees(const std::string& directory) {
    std::vector<std::string> stale;
    for (const std::string& name : Directory(directory).names())
        if (name.starts_with(Session::kImageTreePrefix))
            stale.push_back(directory + "/" + name);
    for (const std::string& path : stale)
        Store::removeTree(path);
}

}  // namespace

// Converted audio goes through the same accounting as every other byte: the
// size limit per block (the decoder's output is not known in advance), then
// the store.
class Session::AccountedWrite : public AudioConversion::TrackWrite {
public:
    explicit AccountedWrite(Session& session) : session(session) {}
    // The check comes before the write, so a block that would exceed the limit is not stored; the
    // exception passes up through the converter.
    void write(const char* bytes, int count, int fd) override {
        session.checkSizeLimit(count);
        session.writeData(fd, bytes, static_cast<size_t>(count));
    }

private:
    // Not owned. The object lives only on the stack of a Session method, so the session outlives
    // it.
    Session& session;
};

Session::Session(std::shared_ptr<Store> store, int connectionNumber, std::string identifier,
                 std::string directory)
    : store(std::move(store)),
      connectionNumber(connectionNumber),
      id(std::move(identifier)),
      dir(std::move(directory)) {
    int sizeKB = 0;
    if (File::isDirectory(dir) && readInfo(dir, files, tracks, sizeKB)) {
        sizeBytes = static_cast<long long>(std::max(0, sizeKB)) * 1024;
        Log::instance().logf(3, "read previous session: files=%d, tracks=%d, size_KB=%d", files,
                             tracks, sizeKB);
        // What a killed daemon was receiving never became a file.
        unlink((dir + "/" + kPartFile).c_str());
        removeImageTrees(dir);
        return;
    }
    makeDirectories(dir);
    const std::string info = dir + "/" + kInfoFile;
    UniqueFd created(
        ::open(info.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created.valid())
        throw new Exception("internal error: Cannot create infofile.");
    created.close();
    writeInfo();
}

Session::~Session() {
    // Closing the converter can still write audio and so change sizeBytes, which is why it comes
    // before writeInfo. An exception must not leave a destructor, as that would end the whole
    // process.
    try {
        closeAudioTrack();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(1, "Session::~Session: %s", owned->message.cstr());
    }
    finishUpload();
    writeInfo();
    // The removal below must follow writeInfo, which would otherwise create the directory anew.
    store->unregister(this);
    if (Config::current()->removeSessions) {
        try {
            store->removeSession(id);
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            Log::instance().logf(1, "Session::~Session: %s", owned->message.cstr());
        }
    }
}

// ---- The info file.

void Session::writeInfo() {
    makeDirectories(dir);
    // Replaced whole: a reader sees the old file or the new one.
    const std::string info = dir + "/" + kInfoFile;
    const std::string fresh = info + ".new";
    char text[128];
    int length = snprintf(text, sizeof text, "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n",
                          sizeInKBytes(), files, tracks);
    UniqueFd file(
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid())
        return;
    if (!file.writeAll(std::string(text, static_cast<size_t>(length))) || !file.close()) {
        unlink(fresh.c_str());
        return;
    }
    rename(fresh.c_str(), info.c_str());
}

// Returns false and leaves the counters alone if the file cannot be opened. In a file that opens,
// a missing entry or a value that is no number counts as 0, and unknown names are passed over.
bool Session::readInfo(const std::string& directory, int& files, int& tracks, int& sizeKB) {
    FILE* info = fopen((directory + "/" + kInfoFile).c_str(), "re");
    if (!info)
        return false;
    files = tracks = sizeKB = 0;
    char line[1024];
    while (fgets(line, sizeof line, info)) {
        std::string name, value;
        if (!Config::splitLine(line, name, value))
            continue;
        int number = static_cast<int>(strtol(value.c_str(), nullptr, 10));
        if (strcasecmp(name.c_str(), "files") == 0)
            files = number;
        else if (strcasecmp(name.c_str(), "tracks") == 0)
            tracks = number;
        else if (strcasecmp(name.c_str(), "sizeInKBytes") == 0)
            sizeKB = number;
    }
    fclose(info);
    return true;
}

// ---- Tracks.

void Session::newTrack(const std::string& type, bool linked) {
    closeAudioTrack();
    convertingTrack = false;
    const char* lower = type.c_str();
    if (strcasecmp(lower, "inf") == 0) {
        // The info file of the current audio track: its name with ".inf".
        if (trackPath.size() >= 4)
            trackPath = trackPath.substr(0, trackPath.size() - 4) + ".inf";
        return;
    }
    const char* extension = "";
    bool audio = false;
    if (strcasecmp(lower, "image") == 0 || strcasecmp(lower, "iso") == 0) {
        extension = ".iso";
    } else if (strcasecmp(lower, "wav") == 0 || strcasecmp(lower, "mp3") == 0 ||
               strcasecmp(lower, "ogg") == 0) {
        extension = ".wav";
        audio = true;
    }
    ++tracks;
    trackNumber = tracks;
    char name[32];
    snprintf(name, sizeof name, "/track%03d%s", trackNumber, extension);
    trackPath = dir + name;
    // A link left under the new track's name (a session reopened with an
    // older count) is not followed into the file it names.
    struct stat info {};
    if (lstat(trackPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        unlink(trackPath.c_str());
    if (strcasecmp(lower, "dir") == 0)
        makeDirectories(trackPath);
    if (audio && !linked) {
        convertingTrack = true;
        startAudioTrack(type);
    }
}

void Session::startAudioTrack(const std::string& type) {
    const AudioConversion* conversion = AudioConversion::installed();
    if (!conversion)
        throw new Exception("no audio CD support");
    converter = conversion->startTrack(type);
    // Kept apart from trackPath, which nextTrack can move while the converter is still open.
    converterTrack = trackPath;
}

void Session::closeAudioTrack() {
    if (!converter)
        return;
    // Gone on every way out, which stops the decoder.
    std::unique_ptr<AudioConversion::Track> ending = std::move(converter);
    AccountedWrite write(*this);
    const std::string failure = ending->close(converterTrack, write);
    if (!failure.empty() && failedConversion.empty())
        failedConversion = failure;
}

void Session::addTrackData(InputStream* in, long long bytes, long long& consumed) {
    if (convertingTrack) {
        // A track whose converter never started would take raw bytes.
        if (!converter || !in) {
            consumed += in ? in->skip(bytes - consumed) : 0;
            throw new Exception("cannot store track");
        }
        AccountedWrite write(*this);
        const long long count = bytes - consumed;
        // The converter reads every byte, also when it fails.
        consumed = bytes;
        try {
            converter->addData(*in, count, converterTrack, write);
        } catch (Exception* e) {
            // Whatever stopped it, the track lacks part of its audio.
            if (failedConversion.empty())
                failedConversion = e->message.str();
            throw;
        }
        return;
    }
    // A linked track is the server's file: it is never continued.
    UniqueFd track(
        ::open(trackPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat before {};
    if (!track.valid() || trackPath.empty() || fstat(track.get(), &before) != 0) {
        consumed += in ? in->skip(bytes - consumed) : 0;
        throw new Exception("cannot store track");
    }
    checkSizeLimit(bytes);
    const long long sizeBefore = sizeBytes;
    try {
        copyStream(in, bytes, track.get(), consumed);
    } catch (...) {
        // A track is burned as it lies: none of a piece that did not all arrive.
        if (before.st_size == 0)
            unlink(trackPath.c_str());
        else if (ftruncate(track.get(), before.st_size) != 0)
            Log::instance().logf(1, "Session: cannot cut %s back: %s", trackPath.c_str(),
                                 strerror(errno));
        releaseBytes(sizeBytes - sizeBefore);
        throw;
    }
}

std::optional<std::string> Session::firstTrack() {
    // The last audio track has to be complete before its file is handed out.
    closeAudioTrack();
    trackNumber = 0;
    return nextTrack();
}

std::optional<std::string> Session::nextTrack() {
    Directory directory(dir);
    if (!directory.isOpen())
        return std::nullopt;
    std::optional<std::string> found;
    for (const std::string& entry : directory.names()) {
        const char* name = entry.c_str();
        if (!entry.starts_with("track") || entry.ends_with(".inf"))
            continue;
        char* end = nullptr;
        long number = strtol(name + 5, &end, 10);
        if (end == name + 5 || number != trackNumber + 1)
            continue;
        const std::string path = dir + "/" + name;
        if (access(path.c_str(), F_OK) == 0) {
            found = path;
            break;
        }
    }
    if (found) {
        trackPath = *found;
        ++trackNumber;
    }
    return found;
}

std::vector<std::string> Session::trackPaths() const {
    std::map<long, std::string> numbered;
    for (const std::string& entry : Directory(dir).names()) {
        const char* name = entry.c_str();
        if (!entry.starts_with("track") || entry.ends_with(".inf"))
            continue;
        char* end = nullptr;
        long number = strtol(name + 5, &end, 10);
        if (end == name + 5 || number < 1 || numbered.count(number))
            continue;
        numbered[number] = dir + "/" + entry;
    }
    std::vector<std::string> paths;
    for (long number = 1; numbered.count(number); ++number)
        paths.push_back(numbered[number]);
    return paths;
}

// ---- Files of the data track.

void Session::ensureDataTrack() {
    // A linked track is never the data track, whatever it leads to.
    if (trackPath.empty() || !isOwnDirectory(trackPath))
        newTrack("dir", false);
}

std::string Session::checkedPath(const std::string& relative) {
    // Every existing component is examined: links made by linkFile may lead
    // out of the spool, and a reopened session does not know its links.
    std::string path = trackPath;
    // Repeated and trailing slashes are skipped, so "a//b" gives trackPath + "/a/b". A name
    // without any component returns trackPath itself, which callers compare against to protect the
    // track.
    size_t pos = 0;
    while (pos < relative.size()) {
        while (pos < relative.size() && relative[pos] == '/')
            ++pos;
        if (pos >= relative.size())
            break;
        size_t end = relative.find('/', pos);
        const bool last = end == std::string::npos;
        path += "/" + relative.substr(pos, last ? std::string::npos : end - pos);
        struct stat info {};
        // lstat looks at the link itself. The last component is tested too, so a name made by
        // linkFile can be neither overwritten nor removed through this path.
        if (lstat(path.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode))
                throw new Exception("file name contains link");
        } else if (!last) {
            ::mkdir(path.c_str(), 0700);
        }
        if (last)
            break;
        pos = end;
    }
    return path;
}

void Session::finishUpload() {
    // Without an open upload there is nothing to do, so putFileStart and the destructor can call
    // this at any time.
    if (!uploadFd.valid())
        return;
    uploadFd.close();
    const std::string part = dir + "/" + kPartFile;
    // Something made at the target meanwhile (a directory) gives way.
    struct stat info {};
    // rename replaces an existing file by itself but fails if a directory is in the way.
    if (lstat(uploadTarget.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        Store::removeTree(uploadTarget);
    // Logged instead of thrown, because the destructor calls this too.
    if (rename(part.c_str(), uploadTarget.c_str()) != 0)
        Log::instance().logf(1, "Session: cannot move the upload to %s: %s", uploadTarget.c_str(),
                             strerror(errno));
}

void Session::discardUpload() {
    if (!uploadFd.valid())
        return;
    uploadFd.close();
    unlink((dir + "/" + kPartFile).c_str());
    Log::instance().logf(3, "Session: incomplete upload of %s deleted", uploadTarget.c_str());
    releaseBytes(uploadBytes);
    uploadBytes = 0;
    uploadTarget.clear();
    --files;
}

void Session::releaseBytes(long long bytes) {
    if (bytes <= 0)
        return;
    sizeBytes -= bytes;
    store->release(id, bytes);
}

void Session::putFileStart(const std::string& path) {
    finishUpload();
    ensureDataTrack();
    const std::string target = checkedPath(path);
    if (target == trackPath) {
        Log::instance().log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    makeDirectories(parentOf(target));
    // The upload is moved to the target when it ends: a name too long for
    // the file system or a parent that is no directory would lose it there.
    const size_t nameLength = target.size() - target.rfind('/') - 1;
    if (nameLength > NAME_MAX || !File::isDirectory(parentOf(target))) {
        Log::instance().log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    Store::removeTree(target);
    const std::string part = dir + "/" + kPartFile;
    uploadFd.reset(
        ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!uploadFd.valid()) {
        Log::instance().log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    uploadTarget = target;
    uploadBytes = 0;
    ++files;
}

int Session::sizeInKBytes() const {
    return static_cast<int>(Store::kilobytesOf(sizeBytes));
}

void Session::checkSizeLimit(long long bytes) const {
    const long long limit =
        static_cast<long long>(Config::current()->maxMBytesPerSession) * 1024 * 1024;
    // Compared with the room left, so no announced size can overflow a sum.
    // The same as the session's new size in whole KB exceeding the limit.
    if (bytes < 0 || bytes > limit - sizeBytes)
        throw new Exception("session to big");
}

void Session::checkAnnouncedSize(long long bytes) {
    if (bytes > kLargestDiscBytes)
        throw new Exception("session to big");
}

void Session::writeData(int fd, const char* data, size_t count) {
    if (fd < 0)
        throw new Exception("Session::copy: fd == -1");
    store->write(id, data, count, fd);
    sizeBytes += static_cast<long long>(count);
    if (fd == uploadFd.get())
        uploadBytes += static_cast<long long>(count);
}

void Session::copyStream(InputStream* in, long long bytes, int fd, long long& consumed) {
    if (fd < 0)
        throw new Exception("Session::copy2: fd == -1");
    if (!copyBuffer)
        copyBuffer = std::make_unique<char[]>(kCopyPiece);
    char* buffer = copyBuffer.get();
    while (consumed < bytes) {
        // What the connection has now, up to the buffer, written at once: a
        // piece waits for the peer once and never for a full buffer.
        const size_t wanted = static_cast<size_t>(
            std::min<long long>(static_cast<long long>(kCopyPiece), bytes - consumed));
        size_t filled = 0;
        do {
            int n =
                in ? in->read(buffer, static_cast<int>(filled), static_cast<int>(wanted - filled))
                   : 0;
            if (n <= 0) {
                if (filled > 0)
                    writeData(fd, buffer, filled);
                throw new Exception("unexpected end of inStream");
            }
            filled += static_cast<size_t>(n);
            consumed += n;
        } while (filled < wanted && in->available() > 0);
        writeData(fd, buffer, filled);
    }
}

void Session::putFileContinue(InputStream* in, long long bytes, long long& consumed) {
    if (!uploadFd.valid()) {
        Log::instance().log(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    try {
        checkSizeLimit(bytes);
        copyStream(in, bytes, uploadFd.get(), consumed);
    } catch (...) {
        discardUpload();
        throw;
    }
}

void Session::putFileContinue(const char* buffer, long long bytes) {
    if (!uploadFd.valid()) {
        Log::instance().log(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    try {
        checkSizeLimit(bytes);
        writeData(uploadFd.get(), buffer, static_cast<size_t>(bytes));
    } catch (...) {
        discardUpload();
        throw;
    }
}

void Session::putFileEnd(int mode, long long modificationTime) {
    if (!uploadFd.valid())
        return;
    const std::string target = uploadTarget;
    finishUpload();
    if (mode >= 0) {
        setMode(target, mode);
        setTimes(target, modificationTime);
    }
    // A daemon killed later still knows this file and its bytes.
    writeInfo();
}

void Session::putFile(const std::string& path, InputStream* in, long long bytes, int mode,
                      long long modificationTime, long long& consumed) {
    // The limit holds before the file is made and before any byte is read.
    checkSizeLimit(bytes);
    // This removes the old file at the target, so a refusal by the limit check has to come before
    // it.
    putFileStart(path);
    putFileContinue(in, bytes, consumed);
    putFileEnd(mode, modificationTime);
}

void Session::putDummy(const std::string& header, const std::string& path, long long size, int mode,
                       long long modificationTime) {
    // The whole placeholder fits, or none of it is written.
    checkSizeLimit(std::max<long long>(size, static_cast<long long>(header.size())));
    putFileStart(path);
    putFileContinue(header.data(), static_cast<long long>(header.size()));
    long long written = static_cast<long long>(header.size());
    if (written < size) {
        const std::string zeros(std::min<long long>(kZeroPiece, size - written), '\0');
        while (written < size) {
            const long long piece = std::min<long long>(kZeroPiece, size - written);
            putFileContinue(zeros.data(), piece);
            written += piece;
        }
    }
    putFileEnd(mode, modificationTime);
}

void Session::mkdir(const std::string& path, long long modificationTime) {
    ensureDataTrack();
    const std::string target = checkedPath(path);
    makeDirectories(target);
    if (!File::isDirectory(target) || !setTimes(target, modificationTime)) {
        Log::instance().logf(3, "Session::mkdir: %s: %s", target.c_str(), strerror(errno));
        throw new Exception("cannot create directory");
    }
}

void Session::remove(const std::string& path) {
    ensureDataTrack();
    std::string target = checkedPath(path);
    if (target == trackPath)
        return;
    // "." names a directory itself: its contents go, the directory stays.
    bool contentsOnly = false;
    while (target.size() > trackPath.size() && target.ends_with("/.")) {
        target.resize(target.size() - 2);
        contentsOnly = true;
    }
    if (contentsOnly) {
        Store::removeTree(target + "/.");  // the entries; rmdir of "." fails
        if (DIR* left = opendir(target.c_str())) {
            int entries = 0;
            while (readdir(left))
                ++entries;
            closedir(left);
            if (entries <= 2)  // "." and ".."
                return;
        }
        Log::instance().logf(3, "Session::remove: %s is not empty", target.c_str());
        throw new Exception("cannot remove file");
    }
    Store::removeTree(target);
    // What could not be removed is still there (a part of the tree at least).
    struct stat info {};
    if (lstat(target.c_str(), &info) == 0) {
        Log::instance().logf(3, "Session::remove: %s is still there", target.c_str());
        throw new Exception("cannot remove file");
    }
}

// ---- Links to files of the server.

void Session::linkFile(const std::string& source, const std::string& path) {
    ensureDataTrack();
    const std::string target = checkedPath(path);
    if (target == trackPath)
        throw new Exception("cannot link file");
    makeDirectories(parentOf(target));
    // symlink does not replace an existing name, so the place is cleared first.
    Store::removeTree(target);
    if (symlink(source.c_str(), target.c_str()) != 0) {
        Log::instance().logf(3, "Session::linkFile: %s: %s", target.c_str(), strerror(errno));
        throw new Exception("cannot link file");
    }
    // Linked files are counted apart from uploaded ones and add nothing to sizeBytes.
    ++linkedFiles;
}

void Session::linkTrack(const std::string& source, const std::string& type) {
    const char* kind = type.c_str();
    if (strcasecmp(kind, "wav") == 0 || strcasecmp(kind, "mp3") == 0 ||
        strcasecmp(kind, "ogg") == 0) {
        linkAudioTrack(source, type);
        return;
    }
    // A linked directory would let uploads write into the server's files.
    if (strcasecmp(kind, "image") != 0 && strcasecmp(kind, "iso") != 0)
        throw new Exception("error in command");
    if (!isRegularFile(source))
        throw new Exception("Cannot open track %s on the server", source.c_str());
    newTrack(type, true);
    linkCurrentTrack(source);
    writeInfo();
}

// Needs newTrack before it, which sets trackPath; the track is therefore already counted if the
// link fails.
void Session::linkCurrentTrack(const std::string& source) {
    Store::removeTree(trackPath);
    if (symlink(source.c_str(), trackPath.c_str()) != 0) {
        Log::instance().logf(3, "Session::linkTrack: %s: %s", trackPath.c_str(), strerror(errno));
        throw new Exception("cannot store track");
    }
}

void Session::linkAudioTrack(const std::string& source, const std::string& type) {
    const AudioConversion* conversion = AudioConversion::installed();
    if (!conversion)
        throw new Exception("no audio CD support");
    if (!isRegularFile(source))
        throw new Exception("Cannot open track %s on the server", source.c_str());
    if (strcasecmp(type.c_str(), "wav") == 0 && conversion->isCDAudioWav(source)) {
        newTrack(type, true);
        linkCurrentTrack(source);
        writeInfo();
        return;
    }
    UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw new Exception("Cannot open track %s on the server", source.c_str());
    newTrack(type, false);
    InputStream in(file.get(), 65536);
    long long consumed = 0;
    addTrackData(&in, static_cast<long long>(info.st_size), consumed);
    writeInfo();
}

// ---- Names sent to clients.

std::string Session::encodeName(const std::string& name) {
    // Yields printable ASCII without spaces, so the result can stand as one word in a header or a
    // reply line.
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    char code[8];
    while (p < end) {
        unsigned value = *p;
        size_t length = 1;
        // Two-byte UTF-8 is joined to one value: C3 A9 gives E9 and is sent as %E9. The length
        // test keeps a sequence cut off at the end from reading past the name.
        if ((p[0] & 0xE0) == 0xC0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            value = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            length = 2;
        } else if ((p[0] & 0xF0) == 0xE0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
                   (p[2] & 0xC0) == 0x80) {
            // E2 82 AC gives 20AC, sent as %u20AC. Three bytes reach FFFF at most, so four hex
            // digits and the code buffer suffice.
            value = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            length = 3;
        }
        p += length;
        // The percent sign is escaped too, since it introduces the codes. Bytes that form no
        // sequence known here, four-byte ones included, are encoded one by one.
        if (value >= '!' && value <= '~' && value != '%') {
            out += static_cast<char>(value);
        } else if (value < 256) {
            snprintf(code, sizeof code, "%%%02X", value);
            out += code;
        } else {
            snprintf(code, sizeof code, "%%u%04X", value);
            out += code;
        }
    }
    return out;
}
