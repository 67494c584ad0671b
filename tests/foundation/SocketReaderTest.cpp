// The first-line reader: signed bytes, mark and reset, waiting for input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "NetTestSupport.h"
#include "foundation/SocketReader.h"

using namespace nettest;

namespace {

std::string readN(SocketReader& reader, int n) {
    std::string got;
    for (int i = 0; i < n; ++i)
        got.push_back(static_cast<char>(reader.read()));
    return got;
}

}  // namespace

TEST(SocketReader, BytesComeBackSignedAndEndOfInputIsMinusOne) {
    auto [ours, peer] = socketPair();
    writeAll(peer.get(), std::string("A\x7f\x80\xff", 4));
    peer.reset();
    SocketReader reader(ours.get(), 4096);
    EXPECT_EQ(reader.read(), 'A');
    EXPECT_EQ(reader.read(), 127);
    EXPECT_EQ(reader.read(), -128);
    EXPECT_EQ(reader.read(), -1);  // 0xFF looks exactly like the end
    EXPECT_EQ(reader.read(), -1);  // the true end
}

struct MarkCase {
    const char* name;
    int limit;
    int readAfterMark;
    int expectedReset;        // bytes stepped back
    char expectedNext;        // byte read after the reset
    int expectedSecondReset;  // after one more byte: 1 while the mark holds
};

class SocketReaderMark : public ::testing::TestWithParam<MarkCase> {};

TEST_P(SocketReaderMark, ResetStepsBackOnlyWithinTheLimit) {
    const MarkCase& c = GetParam();
    auto [ours, peer] = socketPair();
    writeAll(peer.get(), "0123456789");
    SocketReader reader(ours.get(), 4096);
    readN(reader, 2);
    reader.mark(c.limit);
    readN(reader, c.readAfterMark);
    EXPECT_EQ(reader.reset(), c.expectedReset);
    EXPECT_EQ(reader.read(), c.expectedNext);
    // Past the limit the mark is gone for good; within it, it stays set.
    EXPECT_EQ(reader.reset(), c.expectedSecondReset);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketReaderMark,
                         ::testing::Values(MarkCase{"nothingRead", 5, 0, 0, '2', 1},
                                           MarkCase{"oneOfFive", 5, 1, 1, '2', 1},
                                           MarkCase{"exactlyTheLimit", 5, 5, 5, '2', 1},
                                           MarkCase{"onePastTheLimit", 5, 6, 0, '8', 0},
                                           MarkCase{"limitZeroThenOne", 0, 1, 0, '3', 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketReader, ResetWithoutMarkDoesNothing) {
    auto [ours, peer] = socketPair();
    writeAll(peer.get(), "ab");
    SocketReader reader(ours.get(), 4096);
    reader.read();
    EXPECT_EQ(reader.reset(), 0);
    EXPECT_EQ(reader.read(), 'b');
}

TEST(SocketReader, MarkedBytesSurviveRefillsAndOutgrowTheBuffer) {
    auto pattern = [](int n, int seed) {
        std::string text;
        for (int i = 0; i < n; ++i)
            text.push_back(static_cast<char>('a' + (i * 7 + seed) % 26));
        return text;
    };
    auto [ours, peer] = socketPair();
    SocketReader reader(ours.get(), 16);
    reader.mark(3000);  // the buffer grows from 16 to 4024 bytes

    // The mark is set near the end of a nearly full buffer; the bytes after
    // it only fit when the marked part moves to the front on the refill.
    std::string first = pattern(4000, 0), second = pattern(3000, 5);
    writeAll(peer.get(), first);
    EXPECT_EQ(readN(reader, 3990), first.substr(0, 3990));
    reader.mark(3000);
    EXPECT_EQ(readN(reader, 10), first.substr(3990));
    writeAll(peer.get(), second);
    EXPECT_EQ(readN(reader, 2990), second.substr(0, 2990));
    EXPECT_EQ(reader.reset(), 3000);
    EXPECT_EQ(readN(reader, 3010), first.substr(3990) + second);
}

TEST(SocketReader, WaitReadable) {
    auto [ours, peer] = socketPair();
    SocketReader reader(ours.get(), 4096);
    EXPECT_FALSE(reader.waitReadable(20));  // silence times out

    writeAll(peer.get(), "GET / HTTP/1.0\r\n");
    EXPECT_TRUE(reader.waitReadable(20));  // bytes waiting on the descriptor
    EXPECT_EQ(reader.read(), 'G');

    // Bytes already buffered: true without waiting, whatever the time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reader.waitReadable(10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Waiting takes in the bytes that have arrived; a mark set before keeps its
// bytes, and the end of input still counts as readable.
TEST(SocketReader, WaitReadableKeepsMarkedBytesAndSeesTheEnd) {
    auto [ours, peer] = socketPair();
    SocketReader reader(ours.get(), 4096);
    writeAll(peer.get(), "DVLP");
    reader.mark(100);
    EXPECT_EQ(readN(reader, 4), "DVLP");
    writeAll(peer.get(), "S\n");
    EXPECT_TRUE(reader.waitReadable(1000));
    EXPECT_EQ(reader.reset(), 4);
    EXPECT_EQ(readN(reader, 6), "DVLPS\n");
    EXPECT_EQ(reader.takeBuffered(), "");

    peer.reset();
    EXPECT_TRUE(reader.waitReadable(1000));
    EXPECT_EQ(reader.read(), -1);
    EXPECT_FALSE(reader.deadlinePassed());
}

// Reads under a deadline: bytes in time are read, silence ends at the
// deadline, and a deadline already past ends the read even with bytes there.
TEST(SocketReader, DeadlineBoundsTheWaitOnly) {
    using std::chrono::milliseconds;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    auto [ours, peer] = socketPair();
    SocketReader reader(ours.get(), 4096);
    reader.setDeadline(now() + milliseconds(5000));
    writeAll(peer.get(), "a");
    EXPECT_EQ(reader.read(), 'a');

    reader.setDeadline(now() + milliseconds(30));
    const auto start = now();
    EXPECT_EQ(reader.read(), -1);
    EXPECT_TRUE(reader.deadlinePassed());
    EXPECT_GE(now() - start, milliseconds(25));

    writeAll(peer.get(), "b");
    reader.setDeadline(now() - milliseconds(1));
    EXPECT_EQ(reader.read(), -1);
    EXPECT_TRUE(reader.deadlinePassed());
    reader.setDeadline(std::nullopt);
    EXPECT_FALSE(reader.deadlinePassed());
    EXPECT_EQ(reader.read(), 'b');
}
