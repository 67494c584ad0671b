// createImage's image stream, read and framed (ImageFraming) on a thread of
// its own: the connection thread only takes the results in order and sends
// them, so emptying the builder's pipe and writing to the client run side by
// side instead of taking turns. The thread works at most a few batches ahead
// of the client; without a free batch it stops reading, so a slow client
// still slows the builder down through the pipe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/UniqueFd.h"
#include "recording/ImageFraming.h"

class FramedImageReader {
public:
    static constexpr int kBatches = 4;
    // A batch that waited this long for more of the image goes out part-filled.
    static constexpr int kQuietFlushMilliseconds = 20;

    struct Event {
        enum class Kind {
            Batch,        // `batch`: 701 lines with their sectors, to send as they are
            Placeholder,  // `text`: the text of a 702 line
            Stop,         // `text`: the message the command fails with (the transfer budget)
            End,          // the whole image is framed
        };
        Kind kind = Kind::End;
        ImageFraming::Batch batch;
        std::string text;
    };

    // Starts reading `fd` (made non-blocking; it stays the caller's and must
    // stay open until this object is gone) with the given transfer budget.
    // `afterRead`, when given, sees the byte count of every read on the
    // reading thread. A failure on that thread, of any kind, ends the image
    // with a Stop event carrying its text.
    FramedImageReader(int fd, int transferLimitMB,
                      std::function<void(size_t bytes)> afterRead = nullptr);
    // Stops the thread wherever it waits and joins it.
    ~FramedImageReader();
    FramedImageReader(const FramedImageReader&) = delete;
    FramedImageReader& operator=(const FramedImageReader&) = delete;

    // Readable (for select) while an event waits.
    int readyFd() const { return ready.get(); }
    // The oldest event, without waiting: false when none waits yet. Nothing
    // follows a Stop or an End.
    bool take(Event& event);
    // Hands a sent batch's storage back for the batches to come.
    void giveBack(ImageFraming::Batch batch);
    // Sectors framed, placeholder sectors included; final once End was taken.
    long long sectors() const;

private:
    void run(int transferLimitMB);
    void readImage(int transferLimitMB);
    // Swaps `batch` for a free one and publishes it; false when stopping.
    bool handOver(ImageFraming::Batch& batch);
    void publish(Event event);
    bool stopRequested();

    const int fd;
    const std::function<void(size_t)> afterRead;
    UniqueFd ready;  // eventfd: counts events published
    UniqueFd stop;   // eventfd: set once by the destructor
    // Guards `events`, `spare`, `stopping` and `sectorCount`. A leaf lock:
    // nothing else is taken while it is held.
    mutable std::mutex lock;
    std::condition_variable spareReturned;
    std::deque<Event> events;
    std::vector<ImageFraming::Batch> spare;
    bool stopping = false;
    long long sectorCount = 0;
    std::thread thread;
};
