// createImage's reading thread: everything written into the pipe comes out
// framed and in order, batches are recycled, the thread runs no more than its
// batches ahead of the client, and it stops wherever it waits.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/UniqueFd.h"
#include "recording/FramedImageReader.h"
#include "recording/ImageFraming.h"

namespace {

using Kind = FramedImageReader::Event::Kind;
constexpr size_t kSector = ImageFraming::kSectorBytes;

std::string image(long sectors) {
    std::string bytes(static_cast<size_t>(sectors) * kSector, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 13 + i / 2048 + 1);
    return bytes;
}

// What ImageFraming makes of `bytes` in one go.
std::string framed(const std::string& bytes) {
    std::string out;
    ImageFraming framing(
        100, [&](ImageFraming::Batch& batch) { out.append(batch.bytes.get(), batch.size); },
        [&](const std::string&) {});
    framing.add(bytes.data(), bytes.size());
    framing.flush();
    return out;
}

struct Pipe {
    Pipe() {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    UniqueFd read, write;
};

void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// The next event, waiting at most `milliseconds` for it.
bool nextEvent(FramedImageReader& reader, FramedImageReader::Event& event, int milliseconds) {
    for (;;) {
        if (reader.take(event))
            return true;
        pollfd p{reader.readyFd(), POLLIN, 0};
        if (poll(&p, 1, milliseconds) <= 0)
            return false;
    }
}

TEST(FramedImageReader, DeliversTheFramedImageInOrderAndRecyclesBatches) {
    // More than its four batches hold, written in odd pieces.
    const std::string bytes = image(3000);
    Pipe pipe;
    FramedImageReader reader(pipe.read.get(), 100);
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size(); at += 300001)
            writeAll(pipe.write.get(), bytes.data() + at,
                     std::min<size_t>(300001, bytes.size() - at));
        pipe.write.reset();
    });
    std::string received;
    FramedImageReader::Event event;
    while (nextEvent(reader, event, 20000) && event.kind == Kind::Batch) {
        received.append(event.batch.bytes.get(), event.batch.size);
        reader.giveBack(std::move(event.batch));
    }
    writer.join();
    EXPECT_EQ(event.kind, Kind::End);
    EXPECT_EQ(reader.sectors(), 3000);
    EXPECT_TRUE(received == framed(bytes));
}

// Any failure on the reading thread ends the image as a Stop with its text;
// none may escape the thread (that would end the daemon).
TEST(FramedImageReader, FailureOnTheReadingThreadStopsTheImage) {
    const std::string bytes = image(8);
    Pipe pipe;
    FramedImageReader reader(pipe.read.get(), 100,
                             [](size_t) { throw std::runtime_error("storage exhausted"); });
    writeAll(pipe.write.get(), bytes.data(), bytes.size());
    FramedImageReader::Event event;
    while (nextEvent(reader, event, 20000) && event.kind == Kind::Batch)
        reader.giveBack(std::move(event.batch));
    EXPECT_EQ(event.kind, Kind::Stop);
    EXPECT_EQ(event.text, "storage exhausted");
}

// Writes `copies` copies of `bytes` into the pipe on a thread of its own,
// then closes the pipe; a write that fails ends it early.
class Builder {
public:
    Builder(Pipe& pipe, const std::string& bytes, int copies)
        : thread([&pipe, &bytes, copies] {
              for (int i = 0; i < copies; ++i)
                  writeAll(pipe.write.get(), bytes.data(), bytes.size());
              pipe.write.reset();
          }) {}
    ~Builder() { thread.join(); }

private:
    std::thread thread;
};

TEST(FramedImageReader, BudgetStopFollowsTheSectorsItAllowed) {
    // One megabyte is 512 sectors; the rest of the 520 fit into the pipe.
    const std::string bytes = image(520);
    Pipe pipe;
    FramedImageReader reader(pipe.read.get(), 1);
    Builder builder(pipe, bytes, 1);
    std::string received;
    FramedImageReader::Event event;
    while (nextEvent(reader, event, 20000) && event.kind == Kind::Batch) {
        received.append(event.batch.bytes.get(), event.batch.size);
        reader.giveBack(std::move(event.batch));
    }
    EXPECT_EQ(event.kind, Kind::Stop);
    EXPECT_EQ(event.text,
              "The transfer of image files is currently limited by the owner of the server to 1 "
              "MB!");
    EXPECT_TRUE(received == framed(bytes.substr(0, 512 * kSector)));
}

TEST(FramedImageReader, HoldsNoMoreThanItsBatchesUntilOneComesBack) {
    Pipe pipe;
    const std::string bytes = image(600);  // 1.2 MB
    FramedImageReader reader(pipe.read.get(), 100);
    Builder builder(pipe, bytes, FramedImageReader::kBatches + 3);
    std::vector<ImageFraming::Batch> held;
    FramedImageReader::Event event;
    while (held.size() < static_cast<size_t>(FramedImageReader::kBatches)) {
        ASSERT_TRUE(nextEvent(reader, event, 20000));
        ASSERT_EQ(event.kind, Kind::Batch);
        held.push_back(std::move(event.batch));
    }
    EXPECT_FALSE(nextEvent(reader, event, 50)) << "a batch beyond the four it has";
    // Once batches come back the rest follows, up to the end.
    for (ImageFraming::Batch& batch : held)
        reader.giveBack(std::move(batch));
    size_t received = 0;
    while (nextEvent(reader, event, 20000) && event.kind == Kind::Batch) {
        received += event.batch.size;
        reader.giveBack(std::move(event.batch));
    }
    EXPECT_EQ(event.kind, Kind::End);
    EXPECT_GT(received, 0u);
    EXPECT_EQ(reader.sectors(), 600 * (FramedImageReader::kBatches + 3));
}

TEST(FramedImageReader, StopsWhileWaitingForAFreeBatch) {
    // The builder's writes fail once the reader is gone and the pipe closed.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    {
        Pipe pipe;
        const std::string bytes = image(600);
        Builder builder(pipe, bytes, FramedImageReader::kBatches + 3);
        {
            FramedImageReader reader(pipe.read.get(), 100);
            FramedImageReader::Event event;
            for (int i = 0; i < FramedImageReader::kBatches; ++i)
                ASSERT_TRUE(nextEvent(reader, event, 20000));
        }
        pipe.read.reset();
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(FramedImageReader, StopsWhileWaitingForTheBuilder) {
    Pipe pipe;
    writeAll(pipe.write.get(), "part", 4);
    { FramedImageReader reader(pipe.read.get(), 100); }
    SUCCEED() << "the destructor returned while the pipe stayed open";
}

}  // namespace
