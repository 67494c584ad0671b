// Helpers for the audio tests: a connection that delivers bytes the way a
// client's upload does, a track sink over plain write(2), short audio
// fixtures made by the real encoders, and the decoders' paths.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "audio/TrackSink.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "support/ScopedConfig.h"
#include "support/TestSupport.h"

namespace audiotest {

// One end of a socket pair read through the daemon's InputStream, the other
// written by a thread with `data` and then closed, as a client uploads.
class Connection {
public:
    explicit Connection(std::string data) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw new Exception("socketpair failed");
        readEnd = ends[0];
        stream = std::make_unique<InputStream>(readEnd, 16384);
        writer = std::thread([fd = ends[1], bytes = std::move(data)] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(fd);
        });
    }
    ~Connection() {
        // Unblocks the writer when a test stops reading early.
        shutdown(readEnd, SHUT_RDWR);
        writer.join();
        close(readEnd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    InputStream& in() { return *stream; }
    // Whatever the connection still delivers.
    std::string rest() {
        std::string all;
        char buffer[4096];
        for (int n; (n = stream->read(buffer, 0, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }

private:
    int readEnd = -1;
    std::unique_ptr<InputStream> stream;
    std::thread writer;
};

// Writes every block as it comes; can refuse once a limit is passed, as the
// session's size limit does.
class FileSink : public TrackSink {
public:
    void write(const char* bytes, int count, int fd) override {
        if (limit >= 0 && written + count > limit)
            throw new Exception("session to big");
        for (int done = 0; done < count;) {
            ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(count - done));
            if (n <= 0)
                throw new Exception("unknown error");
            done += static_cast<int>(n);
        }
        written += count;
        ++blocks;
    }
    long long written = 0;
    int blocks = 0;
    long long limit = -1;
};

// Runs a program that must succeed, for making fixtures.
// Input only as much as a pipe holds: the runner writes it before reading.
inline std::string mustRun(const std::vector<std::string>& argv, const std::string& input = "") {
    testsupport::RunResult result = testsupport::runProgram(argv, input);
    if (result.status != 0)
        throw new Exception("%s failed: %s", argv[0].c_str(), result.err.c_str());
    return result.out;
}

// The decoder items pointed at the installed programs; empty when one of
// `programs` is missing, so the caller can skip.
inline std::string missingProgram(std::initializer_list<const char*> programs) {
    for (const char* name : programs)
        if (testsupport::findProgram(name).empty())
            return name;
    return "";
}

class DecoderSettings {
public:
    DecoderSettings() {
        set("soxPath", testsupport::findProgram("sox"));
        set("mpg123Path", testsupport::findProgram("mpg123"));
        set("ogg123Path", testsupport::findProgram("ogg123"));
    }
    void set(const char* name, const ConfigItem::Value& value) {
        config->item(config->itemIndex(name)).activeValue = value;
    }
    void set(const char* name, const std::string& text) { set(name, String(text)); }

private:
    testsupport::ScopedConfig config;
};

inline unsigned long little32(const std::string& bytes, size_t at) {
    unsigned long value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

inline unsigned little16(const std::string& bytes, size_t at) {
    return static_cast<unsigned char>(bytes[at]) | (static_cast<unsigned char>(bytes[at + 1]) << 8);
}

}  // namespace audiotest
