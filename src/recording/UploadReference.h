// An upload that may turn out to be a copy of a file the server already has.
// A client on the same machine names that file with putFileStart; while the
// uploaded bytes equal the file's, nothing is stored. Only an upload that
// equals the whole file (same length, every byte) is replaced by a link to
// it; any difference, or a file longer or shorter than the upload, makes the
// upload an ordinary one, whose bytes so far are copied back from the file.
//
// So that no client can get a server file into its session without sending
// all of its content, the file must be a regular file outside the daemon's
// configuration, spool and log directories.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "foundation/UniqueFd.h"

class UploadReference {
public:
    static constexpr int kBufferSize = 1048576;

    // The real path of `reference` (trailing slashes removed) when it is a
    // regular file lying outside every directory of `excluded`; empty when
    // it may not be used.
    static std::string usablePath(const std::string& reference,
                                  const std::vector<std::string>& excluded);

    // Back to idle: the file closed, the buffer freed, not linked.
    void reset();
    // Starts comparing the upload for `target` with the file at `realPath`;
    // false (and idle) when it cannot be opened as a regular file.
    bool begin(const std::string& realPath, const std::string& target);

    bool comparing() const { return file.valid(); }
    // Compares `count` bytes just received (in `buffer()`) with the file's
    // next bytes; true when they are equal (they then count as compared).
    bool matchesNext(int count);
    // True when the bytes compared are the whole file.
    bool wholeFileCompared();
    // Hands the bytes compared so far, read back from the file, to `sink`
    // in pieces; false when the file no longer gives them.
    template <typename Sink>
    bool replayCompared(Sink&& sink);

    char* buffer() { return compareBuffer.get(); }
    const std::string& path() const { return referencePath; }
    const std::string& targetPath() const { return target; }
    long long bytesCompared() const { return compared; }

    bool linked = false;

private:
    int readAt(char* into, int count, long long offset);

    std::string referencePath;
    std::string target;
    UniqueFd file;
    std::unique_ptr<char[]> compareBuffer;
    std::unique_ptr<char[]> fileBuffer;
    long long compared = 0;
};

template <typename Sink>
bool UploadReference::replayCompared(Sink&& sink) {
    for (long long done = 0; done < compared;) {
        const int piece = static_cast<int>(std::min<long long>(kBufferSize, compared - done));
        if (readAt(fileBuffer.get(), piece, done) != piece)
            return false;
        sink(fileBuffer.get(), piece);
        done += piece;
    }
    return true;
}
