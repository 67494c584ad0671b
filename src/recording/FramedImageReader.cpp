/*
 * Turns an image stream from a descriptor into a queue of events, on a thread that polls the
 * stream together with a stop eventfd. A fixed set of batches circulates: the thread takes a free
 * one from the spare list and queues the filled one, the consumer gets it through take and returns
 * it through giveBack. When no batch is free the thread waits, which holds back the reading. One
 * mutex guards the queue, the spare list, the stop flag and the sector count.
 */
#include "recording/FramedImageReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

// Adds one to the counter, which makes the descriptor readable. An interrupted write is repeated;
// should the counter be full, it is readable anyway.
void signal(int eventFd) {
    const uint64_t one = 1;
    while (write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

FramedImageReader::FramedImageReader(int fd, int transferLimitMB,
                                     std::function<void(size_t)> afterRead)
    : fd(fd),
      afterRead(std::move(afterRead)),
      ready(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!ready.valid() || !stop.valid())
        throw new Exception("eventfd failed");
    // The inner read loop relies on EAGAIN to notice an empty pipe; a blocking descriptor would
    // hold it there, out of reach of the stop signal.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (int i = 0; i < kBatches; ++i)
        spare.push_back(ImageFraming::Batch::make());
    // Started last, because the thread uses the eventfds and the spare batches at once.
    thread = std::thread([this, transferLimitMB] { run(transferLimitMB); });
}

FramedImageReader::~FramedImageReader() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    // The thread can be waiting in two places: for a free batch, which the condition variable
    // ends, or in poll, which the eventfd ends. Both are woken, after the flag is set, so that
    // join returns.
    spareReturned.notify_all();
    signal(stop.get());
    thread.join();
}

// One read resets the whole count: after three events are published, the first call leaves two
// queued and the descriptor quiet. Call again until the result is false before waiting on readyFd.
bool FramedImageReader::take(Event& event) {
    // The count is reset first: an event published from now on sets it again.
    uint64_t count;
    (void)!read(ready.get(), &count, sizeof count);
    std::lock_guard<std::mutex> guard(lock);
    if (events.empty())
        return false;
    event = std::move(events.front());
    events.pop_front();
    return true;
}

void FramedImageReader::giveBack(ImageFraming::Batch batch) {
    // A batch without storage must not enter the spare list, since handOver would give it to the
    // framing as room to fill.
    if (!batch.bytes)
        return;
    batch.size = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        spare.push_back(std::move(batch));
    }
    spareReturned.notify_one();
}

long long FramedImageReader::sectors() const {
    std::lock_guard<std::mutex> guard(lock);
    return sectorCount;
}

// The thread's outermost frame: whatever fails here ends the image, never
// the daemon.
void FramedImageReader::run(int transferLimitMB) {
    try {
        readImage(transferLimitMB);
    } catch (Exception* e) {
        // The transfer budget: the sectors before it are published already.
        std::unique_ptr<Exception> owned(e);
        publish({Event::Kind::Stop, {}, e->message.str()});
    } catch (const std::exception& e) {
        Log::instance().logf(1, "image reader: %s", e.what());
        publish({Event::Kind::Stop, {}, e.what()});
    }
}

void FramedImageReader::readImage(int transferLimitMB) {
    ImageFraming framing(
        transferLimitMB, [this](ImageFraming::Batch& batch) { handOver(batch); },
        [this](const std::string& text) {
            publish({Event::Kind::Placeholder, {}, text});
        });
    // Sectors are read straight into the batch behind their 701 lines, up to
    // a batch (512 sectors) in one readv.
    constexpr int kParts = static_cast<int>(ImageFraming::kBatchBytes / ImageFraming::kSectorBytes);
    iovec parts[kParts + 1];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}};
        // With sectors pending the wait is limited to 20 ms, and running out leads to the flush
        // below. With nothing pending there is nothing to flush, so it waits without limit.
        const int polled = poll(fds, 2, framing.pending() ? kQuietFlushMilliseconds : -1);
        if (polled < 0 && errno == EINTR)
            continue;
        if (fds[1].revents != 0 || stopRequested())
            return;
        bool end = polled < 0;
        if (polled == 0)
            framing.flush();  // a quiet builder: the client gets what there is
        // A full read may leave more in the pipe: read on until it is empty.
        while (polled > 0) {
            const int count = framing.readSpace(parts, kParts + 1);
            size_t room = 0;
            for (int i = 0; i < count; ++i)
                room += parts[i].iov_len;
            const ssize_t n = readv(fd, parts, count);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                break;
            if (n <= 0) {
                end = true;
                break;
            }
            framing.commitRead(static_cast<size_t>(n));
            if (afterRead)
                afterRead(static_cast<size_t>(n));
            // Fewer bytes than offered means the pipe was drained: with room for 8192 and 4096
            // read, control returns to poll. The stop flag is checked here too, as a fast builder
            // could keep this loop busy.
            if (static_cast<size_t>(n) < room || stopRequested())
                break;
        }
        if (end) {
            // The part-filled batch goes out first and the count is stored next, so that whoever
            // takes End has all sectors and a final sectors().
            framing.flush();
            {
                std::lock_guard<std::mutex> guard(lock);
                sectorCount = framing.sectors();
            }
            publish({Event::Kind::End, {}, {}});
            return;
        }
    }
}

bool FramedImageReader::handOver(ImageFraming::Batch& batch) {
    ImageFraming::Batch full;
    {
        std::unique_lock<std::mutex> guard(lock);
        spareReturned.wait(guard, [this] { return stopping || !spare.empty(); });
        if (stopping)
            return false;  // the batch is dropped: nobody sends it any more
        full = std::move(spare.back());
        spare.pop_back();
    }
    // After the swap the framing holds the free storage and goes on filling it, while the filled
    // batch moves into the event.
    std::swap(full, batch);
    publish({Event::Kind::Batch, std::move(full), {}});
    return true;
}

void FramedImageReader::publish(Event event) {
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(event));
    }
    // Signalled after the event is queued. In the other order, take could reset the count, find
    // the queue empty and leave the event without a wake-up.
    signal(ready.get());
}

bool FramedImageReader::stopRequested() {
    std::lock_guard<std::mutex> guard(lock);
    return stopping;
}
