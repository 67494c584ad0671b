// The buffered input streams: lines, block reads, skipping, memory blocks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "foundation/BufferInputStream.h"
#include "foundation/InputStream.h"

using namespace nettest;

namespace {

struct LineCase {
    const char* name;
    std::string input;
    // Size of the caller's line buffer, including room for the terminating zero.
    int size;
    std::vector<std::optional<std::string>> lines;  // nullopt: readLine gave null
};

class InputStreamReadLine : public ::testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(InputStreamReadLine, SplitsLinesTheSameWithAnyBufferSize) {
    const LineCase& c = GetParam();
    // Capacity 1 forces a refill for each byte, 3 puts refills in the middle of lines, and 16384
    // takes in any of these inputs whole.
    for (int capacity : {1, 3, 16384}) {
        SCOPED_TRACE(capacity);
        auto [ours, peer] = socketPair();
        writeAll(peer.get(), c.input);
        // With the peer closed, the stream meets end of input after the last byte instead of
        // waiting for more.
        peer.reset();
        InputStream stream(ours.get(), capacity);
        for (const auto& expected : c.lines) {
            // The '#' filling makes a missing terminator show up as extra characters in the
            // comparison.
            std::vector<char> line(static_cast<size_t>(c.size), '#');
            char* got = stream.readLine(line.data(), c.size);
            if (!expected) {
                EXPECT_EQ(got, nullptr);
            } else {
                ASSERT_EQ(got, line.data());
                EXPECT_EQ(std::string(got), *expected);
            }
        }
    }
}

// In the cut case, size 5 leaves room for 4 characters, so "abcdefgh" comes out as "abcd" and
// "efgh", and the newline left over gives an empty line. A byte of 0x80 or above ends a line and
// is consumed. When it comes first the result is null although "xyz" still follows, so null alone
// does not prove end of input.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputStreamReadLine,
    ::testing::Values(
        LineCase{"plain", "abc\n", 100, {"abc", std::nullopt}},
        LineCase{"carriageReturnKept", "ab\r\ncd", 100, {"ab\r", "cd", std::nullopt}},
        LineCase{"emptyLines", "\n\n", 100, {"", "", std::nullopt}},
        LineCase{"cutAtSizeMinusOne", "abcdefgh\n", 5, {"abcd", "efgh", "", std::nullopt}},
        LineCase{"highByteEndsLine",
                 "ab\xff"
                 "cd\n",
                 100,
                 {"ab", "cd", std::nullopt}},
        LineCase{"highByteFirstGivesNull", "\x80xyz\n", 100, {std::nullopt, "xyz", std::nullopt}},
        LineCase{"emptyInput", "", 100, {std::nullopt, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InputStream, ReadCopiesOnlyBufferedBytes) {
    auto [ours, peer] = socketPair();
    writeAll(peer.get(), "hello");
    peer.reset();
    InputStream stream(ours.get(), 16);
    char target[16] = {};
    EXPECT_EQ(stream.read(target, 0, 0), 0);
    // A length of zero or less comes back as it was given and consumes nothing: the next read
    // still starts at "h".
    EXPECT_EQ(stream.read(target, 0, -3), -3);
    // The second argument is an offset into the target, hence the comparison from target + 1.
    EXPECT_EQ(stream.read(target, 1, 3), 3);
    EXPECT_EQ(std::string(target + 1, 3), "hel");
    // Only "lo" is left. A read returns what there is and does not try to fill the whole request.
    EXPECT_EQ(stream.read(target, 0, 100), 2);
    EXPECT_EQ(std::string(target, 2), "lo");
    EXPECT_EQ(stream.read(target, 0, 100), 0);  // end of input
}

TEST(InputStream, LargeReadsTakeBufferedBytesFirstThenTheDescriptor) {
    auto [ours, peer] = socketPair();
    std::string data = "line\n";
    for (int i = 0; i < 100; ++i)
        data += static_cast<char>('a' + i % 26);
    writeAll(peer.get(), data);
    peer.reset();
    // The 16-byte buffer is smaller than the 64-byte target used below. The first fill can take in
    // letters beyond "line\n", and the large reads must hand those out before newer bytes from the
    // descriptor.
    InputStream stream(ours.get(), 16);
    char line[16];
    ASSERT_NE(stream.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "line");
    std::string received;
    char target[64];
    for (int n; (n = stream.read(target, 0, sizeof target)) > 0;)
        received.append(target, static_cast<size_t>(n));
    // The first 5 bytes, "line\n", went to readLine. Any lost, doubled or reordered byte after
    // them breaks this equality.
    EXPECT_EQ(received, data.substr(5));
}

TEST(InputStream, SkipRefillsAndStopsAtTheEnd) {
    auto [ours, peer] = socketPair();
    writeAll(peer.get(), "0123456789");
    peer.reset();
    InputStream stream(ours.get(), 4);
    EXPECT_EQ(stream.skip(3), 3);
    EXPECT_EQ(stream.readByte(), '3');
    // Of 10 bytes, 3 were skipped and 1 was read, so 6 remain. skip returns the number it really
    // passed, across several refills of the 4-byte buffer.
    EXPECT_EQ(stream.skip(100), 6);
    EXPECT_EQ(stream.readByte(), -1);
}

TEST(InputStream, ReadErrorEndsEveryKindOfRead) {
    // Descriptor -1 makes each system read fail at once.
    InputStream stream(-1, 16);
    char target[16];
    EXPECT_LT(stream.read(target, 0, 16), 0);
    EXPECT_EQ(stream.readByte(), -1);
    EXPECT_EQ(stream.readLine(target, 16), nullptr);
    // skip reports a count, so an error shows as 0 bytes passed, not as a negative value.
    EXPECT_EQ(stream.skip(5), 0);
}

// The bounds on waits for the peer, for each kind of read: a peer that stops
// ends the stream after the stall limit or at the deadline, and for good.
struct BoundCase {
    const char* name;
    bool deadline;                                // else the stall limit
    std::function<long long(InputStream&)> read;  // > 0 when bytes came
};

class InputStreamBounds : public ::testing::TestWithParam<BoundCase> {};

// Runs one kind of read three times: with a byte waiting, with a silent peer, and after the
// timeout with new bytes waiting.
TEST_P(InputStreamBounds, APeerThatStopsEndsTheStreamForGood) {
    const BoundCase& c = GetParam();
    using Clock = std::chrono::steady_clock;
    const std::chrono::milliseconds limit(150);
    auto [ours, peer] = socketPair();
    InputStream stream(ours.get(), 16);
    if (c.deadline)
        stream.setDeadline(Clock::now() + limit);
    else
        stream.setStallLimit(limit);
    writeAll(peer.get(), "x");
    EXPECT_GT(c.read(stream), 0);
    EXPECT_FALSE(stream.timedOut());
    const auto start = Clock::now();
    EXPECT_LE(c.read(stream), 0);
    // The deadline was set before start was taken, so less than the full 150 ms may remain. The
    // slack of 60 ms asks for a wait of at least 90 ms.
    EXPECT_GE(Clock::now() - start, limit - std::chrono::milliseconds(60));
    EXPECT_TRUE(stream.timedOut());
    // Bytes that come later are not read any more, and a readiness wait
    // says at once that the stream has ended.
    writeAll(peer.get(), "late bytes");
    EXPECT_LE(c.read(stream), 0);
    EXPECT_TRUE(stream.waitReadable(5000));
}

// The results are brought to one scale, above 0 for success: readByte gives -1 at the end, so
// adding 1 turns that into 0 and a zero byte into 1. Lengths 4 and 64 lie on either side of the
// 16-byte buffer, to cover both small and bulk reads.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputStreamBounds,
    ::testing::Values(
        BoundCase{"readByteStall", false,
                  [](InputStream& s) { return static_cast<long long>(s.readByte() + 1); }},
        BoundCase{"smallReadStall", false,
                  [](InputStream& s) {
                      char c[4];
                      return static_cast<long long>(s.read(c, 0, 4));
                  }},
        BoundCase{"bulkReadStall", false,
                  [](InputStream& s) {
                      char c[64];
                      return static_cast<long long>(s.read(c, 0, 64));
                  }},
        BoundCase{"skipStall", false, [](InputStream& s) { return s.skip(1); }},
        BoundCase{"bulkReadDeadline", true,
                  [](InputStream& s) {
                      char c[64];
                      return static_cast<long long>(s.read(c, 0, 64));
                  }},
        BoundCase{"readByteDeadline", true,
                  [](InputStream& s) { return static_cast<long long>(s.readByte() + 1); }}),
    [](const ::testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.name); });

// The stall limit bounds each wait, the deadline the whole: a peer that
// trickles a byte now and then passes the first and is cut off by the second.
TEST(InputStream, StallLimitLetsATrickleThroughADeadlineDoesNot) {
    using std::chrono::milliseconds;
    for (bool deadline : {false, true}) {
        SCOPED_TRACE(deadline);
        auto [ours, peer] = socketPair();
        InputStream stream(ours.get(), 16);
        if (deadline)
            stream.setDeadline(std::chrono::steady_clock::now() + milliseconds(300));
        else
            stream.setStallLimit(milliseconds(300));
        // Ten bytes 60 ms apart take about 600 ms. Each gap is well below the 300 ms stall limit,
        // but the whole is twice the 300 ms deadline.
        std::thread trickle([fd = peer.get()] {
            for (int i = 0; i < 10; ++i) {
                std::this_thread::sleep_for(milliseconds(60));
                writeAll(fd, "t");
            }
        });
        int received = 0;
        while (received < 10 && stream.readByte() == 't')
            ++received;
        // The thread may still be writing after the reader has given up. It must finish before the
        // sockets are closed and before its std::thread object is destroyed, which would end the
        // process if still joinable.
        trickle.join();
        EXPECT_EQ(received == 10, !deadline) << received;
        EXPECT_EQ(stream.timedOut(), deadline);
    }
}

// The owner fills data() directly and makes no other call to announce a new block: reading the old
// one to its end is enough. A request for 8 bytes still stops at the block's 4.
TEST(BufferInputStream, HandsOutEachBlockTheOwnerFills) {
    BufferInputStream stream(4);
    char target[8] = {};
    for (std::string sector : {"abcd", "efgh", "ijkl"}) {
        SCOPED_TRACE(sector);
        sector.copy(stream.data(), 4);
        EXPECT_EQ(stream.read(target, 0, 8), 4);
        EXPECT_EQ(std::string(target, 4), sector);
    }
    // A partly consumed block is finished before the next one starts.
    std::string("wxyz").copy(stream.data(), 4);
    EXPECT_EQ(stream.read(target, 0, 2), 2);
    // Two of the four bytes are left, so the read returns those instead of running on into a
    // repeat of the block.
    EXPECT_EQ(stream.read(target, 0, 8), 2);
    EXPECT_EQ(std::string(target, 2), "yz");
}
