// One spooled disc project while a connection has it open: a directory in
// the spool with its tracks (track001 a data directory, track002.iso an
// image, ...), the info file "Dravnel.info" with size, files and tracks, and
// the upload in progress. Every byte goes through Store::write.
//
// An upload is received into "Dravnel.part" in the session directory and
// moved to its place when it ends, so a daemon killed meanwhile never leaves
// a half file that looks complete; an upload that does not get all the
// bytes announced for it (the client went away, a limit or the disk
// refused them) is deleted and its bytes no longer count. The info file is
// replaced whole the same way. Created only by Store::createSession; owned
// by the connection.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/UniqueFd.h"
#include "protocol/AudioConversion.h"

class InputStream;
class Store;

class Session {
public:
    static constexpr const char* kInfoFile = "Dravnel.info";
    static constexpr const char* kPartFile = "Dravnel.part";
    // The start of the names of the trees the image builder reads (made
    // beside the tracks while an image is built).
    static constexpr const char* kImageTreePrefix = "Dravnel.tree.";
    // The most bytes one disc holds (a double-layer DVD+R): no session, file
    // or track can be larger.
    static constexpr long long kLargestDiscBytes = 4173824LL * 2048;

    // Reads the info file of an existing directory, or creates the directory
    // (mode 0700) and an empty info file; raises "internal error: Cannot
    // create infofile.". A stale partial upload or image tree of a killed
    // daemon goes.
    Session(std::shared_ptr<Store> store, int connectionNumber, std::string identifier,
            std::string directory);
    // Ends the upload in progress, writes the info file, leaves the store
    // (and the spool, when removeSessions is on).
    virtual ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // ---- Tracks.
    // The next track of `type`: "dir" (a directory), "image"/"iso" (.iso),
    // "wav"/"mp3"/"ogg" (.wav), or "inf" (the info file beside the current
    // audio track, no new track). An audio track still being converted is
    // closed first. Audio tracks get their converter from startAudioTrack,
    // which `linked` (data used as it is) skips.
    void newTrack(const std::string& type, bool linked);
    // Appends track data from the connection to the current track file, for
    // an audio track through its converter; "cannot store track" after
    // discarding the bytes when it cannot be opened. After a converter's
    // failure all the bytes have been read (`consumed` says so). When the
    // bytes do not all arrive, a track file written as it is returns to its
    // length before (a new one goes).
    void addTrackData(InputStream* in, long long bytes, long long& consumed);
    // Ends the audio track being converted: the rest of the decoder's output
    // and the WAV header go into the track file. Nothing without a converter.
    void closeAudioTrack();
    // Why an audio track of this session is incomplete (its decoder ended
    // early, failed or was killed), "" when none is: such a session is
    // not burned. The first failure counts.
    const std::string& conversionFailure() const { return failedConversion; }
    // The tracks in order for the burn and image code (an audio track being
    // converted is closed first): the path of track 1, then of each
    // following one; nothing after the last.
    std::optional<std::string> firstTrack();
    std::optional<std::string> nextTrack();
    // The same paths at once, without moving the current track: the worker
    // threads of a multi-copy job read them at the same time.
    std::vector<std::string> trackPaths() const;

    // ---- Files of the data track.
    // Ends an upload still open (keeping its bytes), makes sure the current
    // track is a data directory, checks the path, removes what is in the way
    // and opens the new file; "cannot open file".
    void putFileStart(const std::string& path);
    // Appends `bytes` bytes read from `in` to the open file; `consumed` tells
    // how many were read from the connection. "no open file", "session to
    // big" (before any byte is read), "unexpected end of inStream". Any
    // failure but "no open file" deletes the upload.
    void putFileContinue(InputStream* in, long long bytes, long long& consumed);
    // The same with bytes in memory.
    void putFileContinue(const char* buffer, long long bytes);
    // Puts the file in place; a mode of 0 or more is set with the time as
    // access and modification time. Nothing happens without an open file.
    void putFileEnd(int mode, long long modificationTime);
    void putFile(const std::string& path, InputStream* in, long long bytes, int mode,
                 long long modificationTime, long long& consumed);
    // A placeholder file of `size` bytes: the header, then zero bytes.
    void putDummy(const std::string& header, const std::string& path, long long size, int mode,
                  long long modificationTime);
    void mkdir(const std::string& path, long long modificationTime);
    void remove(const std::string& path);
    // For linkFile: a session with links needs the link check on every path
    // (it runs always here, as a reopened session has forgotten its count).
    void countLinkedFile() { ++linkedFiles; }
    // A symbolic link at `path` in the data track to the file `source` of the
    // server, replacing what is there; "cannot link file".
    void linkFile(const std::string& source, const std::string& path);
    // A new track that is a link to the image `source` (types "image" and
    // "iso"), a regular file ("Cannot open track " source " on the server");
    // audio types go to linkAudioTrack; "error in command" otherwise. A
    // linked track is never written to.
    void linkTrack(const std::string& source, const std::string& type);
    // Whether audio tracks are converted (putTrack refuses them otherwise):
    // when start-up installed the audio conversion.
    virtual bool convertsAudio() const { return AudioConversion::installed() != nullptr; }

    // ---- The info file.
    void writeInfo();
    // Reads files, tracks and the size in KB from the info file in
    // `directory`; false when it cannot be read.
    static bool readInfo(const std::string& directory, int& files, int& tracks, int& sizeKB);

    // ---- Names sent to clients: printable ASCII but "%" as it is, other
    // characters as "%XX" or "%uXXXX".
    static std::string encodeName(const std::string& name);

    // Raises "session to big" when `bytes` more would exceed maxMBytesPerSession.
    void checkSizeLimit(long long bytes) const;
    // Raises "session to big" for a size a client announced that no disc can
    // hold (also the largest number a client can write).
    static void checkAnnouncedSize(long long bytes);

    const std::string& identifier() const { return id; }
    const std::string& directory() const { return dir; }
    const std::string& currentTrack() const { return trackPath; }
    int connection() const { return connectionNumber; }
    int fileCount() const { return files; }
    int trackCount() const { return tracks; }
    long long sizeInBytes() const { return sizeBytes; }
    int sizeInKBytes() const;

protected:
    // Starts the converter of the new audio track of `type`; "no audio CD
    // support" without the audio conversion.
    virtual void startAudioTrack(const std::string& type);
    // linkTrack of the types "wav", "mp3" and "ogg": a CD-format WAV file
    // becomes a link, anything else is converted from the file; "Cannot open
    // track " and the source " on the server", "no audio CD support".
    virtual void linkAudioTrack(const std::string& source, const std::string& type);

private:
    // Session's accounted write for the audio converters.
    class AccountedWrite;

    void ensureDataTrack();
    // Makes the current track a symbolic link to `source`; "cannot store track".
    void linkCurrentTrack(const std::string& source);
    // The path inside the data track, with missing parent directories made;
    // raises "file name contains link" for a symbolic link on the way.
    std::string checkedPath(const std::string& relative);
    // Ends the open upload: closes it and moves it to its target.
    void finishUpload();
    // Ends the open upload without a file: deletes it and takes back its
    // bytes and its file count.
    void discardUpload();
    // Takes back `bytes` written into the session that were deleted again.
    void releaseBytes(long long bytes);
    // Copies `bytes` from `in` to `fd` through the store.
    void copyStream(InputStream* in, long long bytes, int fd, long long& consumed);
    void writeData(int fd, const char* data, size_t count);

    std::shared_ptr<Store> store;
    const int connectionNumber;
    const std::string id;
    const std::string dir;
    UniqueFd uploadFd;
    std::string uploadTarget;
    long long uploadBytes = 0;  // written into uploadFd so far
    std::string trackPath;
    int trackNumber = 0;
    int files = 0;
    int tracks = 0;
    // Read by the status page's listing from other threads.
    std::atomic<long long> sizeBytes{0};
    int linkedFiles = 0;
    std::unique_ptr<char[]> copyBuffer;
    // The current track is an audio track filled through `converter`.
    bool convertingTrack = false;
    std::unique_ptr<AudioConversion::Track> converter;
    std::string converterTrack;  // the track file the converter fills
    std::string failedConversion;
};
