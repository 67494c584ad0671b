/*
 * Pipelines commands and file data to the server and matches the replies to them purely by order.
 * Each command appends a name to owed, and answered counts the final replies taken in, so
 * owed[answered] names what the next one is about. streamFile must deliver exactly the size its
 * command announced, or the server would read data as commands. The first refusal is kept in
 * failure and thrown once no reply is owed.
 */
#include "Uploader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ExitStatus.h"
#include "Interrupt.h"
#include "NameEncoding.h"

namespace {

// Upper bound on what goes out between two progress updates and interrupt checks: 2500000 bytes
// leave as 1048576, 1048576 and 402848 when reads come back full.
constexpr size_t kPiece = 1 << 20;

}  // namespace

void Uploader::collect(bool wait) {
    std::string line;
    for (;;) {
        if (answered == owed.size())
            return;
        if (!connection.bufferedLine(line)) {
            if (!connection.stream().fill(wait ? 1000 : 0) && !connection.bufferedLine(line))
                throw ClientError(ExitStatus::connection,
                                  "the server closed the connection during the upload");
            if (!connection.bufferedLine(line)) {
                if (!wait)
                    return;
                // Each wait lasts at most a second, so an interrupt is noticed even while the
                // server stays silent.
                if (interrupt::count() > 0)
                    throw ClientError(ExitStatus::interrupted, "interrupted during the upload");
                continue;
            }
        }
        if (!isFinalLine(line))
            continue;
        // Later refusals do not replace the first. "ERR disc full" gives the reason "disc full", a
        // bare "ERR" an empty one.
        if (line.rfind("ERR", 0) == 0 && failure.empty())
            failure = "the server refused " + owed[answered] + ": " +
                      line.substr(line.size() > 4 ? 4 : line.size());
        ++answered;
    }
}

void Uploader::streamFile(const std::string& path, long long size, long long& sentSoFar,
                          long long total, int filesDone, int filesTotal) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(kPiece);
    long long left = size;
    bool shortRead = fd < 0;
    while (left > 0) {
        // Capped by what is left, so a file that has grown since its size was taken sends nothing
        // beyond that size.
        size_t want =
            static_cast<size_t>(std::min<long long>(left, static_cast<long long>(kPiece)));
        ssize_t got = shortRead ? 0 : read(fd, buffer.data(), want);
        if (got <= 0) {
            // The protocol is owed `size` bytes: zeros keep it in step.
            shortRead = true;
            memset(buffer.data(), 0, want);
            got = static_cast<ssize_t>(want);
        }
        connection.send(buffer.data(), static_cast<size_t>(got));
        left -= got;
        sentSoFar += got;
        display.upload(sentSoFar, total, filesDone, filesTotal);
        if (interrupt::count() > 0) {
            if (fd >= 0)
                close(fd);
            throw ClientError(ExitStatus::interrupted, "interrupted during the upload");
        }
    }
    if (fd >= 0)
        close(fd);
    // Raised only now, when the announced size has gone out in full, with zeros for what could not
    // be read.
    if (shortRead)
        throw ClientError(ExitStatus::localFiles, path + " changed while it was sent");
}

void Uploader::send(const UploadPlan& plan) {
    long long sent = 0;
    int filesDone = 0;
    display.upload(0, plan.totalBytes, 0, plan.files);
    for (const UploadEntry& e : plan.entries) {
        char numbers[96];
        if (e.directory) {
            snprintf(numbers, sizeof numbers, " %o %lld", e.mode, e.mtime);
            connection.sendLine("mkdir " + encodeWord(e.remote) + numbers);
            owed.push_back(e.remote + "/");
        } else {
            snprintf(numbers, sizeof numbers, " %lld %o %lld", e.size, e.mode, e.mtime);
            connection.sendLine("putFile " + encodeWord(e.remote) + numbers);
            owed.push_back(e.remote);
            streamFile(e.local, e.size, sent, plan.totalBytes, filesDone, plan.files);
            ++filesDone;
            display.upload(sent, plan.totalBytes, filesDone, plan.files);
        }
        // Does not wait, so the pipeline keeps moving. A refusal is acted on here, between
        // entries, not in the middle of a file's data.
        collect(false);
        if (!failure.empty())
            break;
    }
    collect(true);
    if (!failure.empty())
        throw ClientError(ExitStatus::refused, failure);
}

void Uploader::sendTrack(const std::string& type, const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || access(path.c_str(), R_OK) != 0)
        throw ClientError(ExitStatus::localFiles, "cannot read " + path + ": " + strerror(errno));
    const long long size = info.st_size;
    connection.sendLine("putTrack " + type + " " + std::to_string(size));
    owed.push_back(path);
    long long sent = 0;
    streamFile(path, size, sent, size, 0, 1);
    // streamFile reported the bytes with no file done; this counts the track as finished.
    display.upload(size, size, 1, 1);
    collect(true);
    if (!failure.empty())
        throw ClientError(ExitStatus::refused, failure);
}
