/*
 * Unwraps a framed image stream into a plain file while the job's reports go on to the record.
 * framed may be called with pieces of any size; header and sectorLeft carry the position between
 * calls, and finished checks for a broken-off sector before the record learns the path.
 */
#include "protocol/ImageFileSink.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "foundation/Exception.h"
#include "protocol/JobRecord.h"

namespace {

constexpr size_t kSectorBytes = 2048;

bool writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
ImageFileSink::ImageFileSink(std::shared_ptr<JobRecord> record, const std::string& path)
    : JobRecordSink(std::move(record)),
      file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)),
      path(path) {
    if (file.get() < 0)
        throw new Exception("cannot create image file");
}

void ImageFileSink::code(int code, const std::string& text, int level) {
    if (code == 702)
        this->record()->addMessage("not in the image (too large): " + text);
    JobRecordSink::code(code, text, level);
}

bool ImageFileSink::framed(const char* bytes, size_t size) {
    while (size > 0) {
        if (sectorLeft > 0) {
            const size_t piece = std::min(sectorLeft, size);
            if (!writeAll(file.get(), bytes, piece))
                return false;
            // A piece ending 1000 bytes into a sector leaves 1048 here, and the next call goes on
            // from there.
            sectorLeft -= piece;
            bytes += piece;
            size -= piece;
            continue;
        }
        // A 701 line: its sector follows the line end.
        const char* end = static_cast<const char*>(memchr(bytes, '\n', size));
        const size_t taken = end ? static_cast<size_t>(end - bytes) + 1 : size;
        header.append(bytes, taken);
        bytes += taken;
        size -= taken;
        if (!end)
            continue;
        if (header.rfind("701 ", 0) != 0)
            return false;
        header.clear();
        sectorLeft = kSectorBytes;
    }
    return true;
}

void ImageFileSink::finished(const std::string& text) {
    // The data must have reached the disk and the last sector must be whole; otherwise the job
    // ends as failed and no file is named.
    if (::fsync(file.get()) != 0 || sectorLeft != 0) {
        record()->finish(false, "cannot write image file");
        return;
    }
    record()->setImageFile(path);
    JobRecordSink::finished(text);
}
