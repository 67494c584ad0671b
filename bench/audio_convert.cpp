// Converts one MP3 file into a CD audio track the way a putTrack upload does:
// the file is sent through a socket pair by a second thread and pumped
// through MP3ToWAV (the configured mpg123) into the track file. Prints the
// seconds taken. Used by bench/audio.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "audio/AudioTrackWriter.h"
#include "audio/MP3ToWAV.h"
#include "audio/TrackSink.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"

namespace {

class PlainSink : public TrackSink {
public:
    void write(const char* bytes, int count, int fd) override {
        for (int done = 0; done < count;) {
            ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(count - done));
            if (n <= 0)
                throw new Exception("write failed");
            done += static_cast<int>(n);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s input.mp3 track.wav\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct stat status;
    if (stat(argv[1], &status) != 0) {
        perror(argv[1]);
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        perror("socketpair");
        return 1;
    }
    // The client side: the file as an upload.
    std::thread client([&] {
        FILE* file = fopen(argv[1], "rb");
        char buffer[65536];
        size_t n;
        while (file != nullptr && (n = fread(buffer, 1, sizeof buffer, file)) > 0)
            for (size_t done = 0; done < n;) {
                ssize_t w = write(ends[1], buffer + done, n - done);
                if (w <= 0)
                    break;
                done += static_cast<size_t>(w);
            }
        if (file != nullptr)
            fclose(file);
        close(ends[1]);
    });
    int result = 0;
    try {
        InputStream connection(ends[0], 16384);
        PlainSink sink;
        unlink(argv[2]);
        std::unique_ptr<AudioToWAV> converter = std::make_unique<MP3ToWAV>();
        AudioTrackWriter::addTrackData(*converter, connection, static_cast<int>(status.st_size),
                                       argv[2], sink);
        AudioTrackWriter::closeAudioTrack(converter, argv[2], sink);
    } catch (Exception* e) {
        fprintf(stderr, "%s\n", e->message.cstr());
        delete e;
        result = 1;
    }
    client.join();
    close(ends[0]);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    printf("%.3f\n", took.count());
    return result;
}
