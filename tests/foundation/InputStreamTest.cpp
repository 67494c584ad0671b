// The buffered input streams: lines, block reads, skipping, memory blocks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "foundation/BufferInputStream.h"
#include "foundation/InputStream.h"

using namespace nettest;

namespace {

// `size` is the buffer size passed to readLine and includes the terminating NUL, so 5 leaves room
// for 4 characters. `lines` holds the expected result of each call in turn.
struct LineCase {
    const char* name;
    std::string input;
    int size;
    std::vector<std::optional<std::string>> lines;  // nullopt: readLine gave null
};

class InputStreamReadLine : public ::testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(InputStreamReadLine, SplitsLinesTheSameWithAnyBufferSize) {
    const LineCase& c = GetParam();
    // Capacity 1 needs a refill for each byte, 3 puts refills in the middle of lines, and 16384
    // takes any of these inputs in one piece.
    for (int capacity : {1, 3, 16384}) {
        SCOPED_TRACE(capacity);
        auto [ours, peer] = socketPair();
        // All input is written before anything is read, in one thread, so it has to fit the
        // socket's buffer. Closing the peer then makes end of input follow the data.
        writeAll(peer.get(), c.input);
        peer.reset();
        InputStream stream(ours.get(), capacity);
        for (const auto& expected : c.lines) {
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

// With size 5, "abcdefgh\n" gives "abcd" and "efgh", and the newline left over gives an empty
// line. A byte from 0x80 up ends a line and is consumed; as the first byte it gives null although
// more input follows, so null does not always mean the end.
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
    // A count of zero or less is handed back unchanged and consumes nothing, so the next read
    // still starts at "h".
    EXPECT_EQ(stream.read(target, 0, -3), -3);
    EXPECT_EQ(stream.read(target, 1, 3), 3);
    EXPECT_EQ(std::string(target + 1, 3), "hel");
    // Asking for 100 returns the two bytes still buffered instead of waiting for more.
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
    InputStream stream(ours.get(), 16);
    char line[16];
    ASSERT_NE(stream.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "line");
    std::string received;
    char target[64];
    // The loop is needed because a read may return less than asked: at most 11 bytes of a 16-byte
    // buffer are left after "line\n".
    for (int n; (n = stream.read(target, 0, sizeof target)) > 0;)
        received.append(target, static_cast<size_t>(n));
    EXPECT_EQ(received, data.substr(5));
}

TEST(InputStream, SkipRefillsAndStopsAtTheEnd) {
    auto [ours, peer] = socketPair();
    writeAll(peer.get(), "0123456789");
    peer.reset();
    InputStream stream(ours.get(), 4);
    EXPECT_EQ(stream.skip(3), 3);
    EXPECT_EQ(stream.readByte(), '3');
    // The first four bytes are used up, so this skip has to refill for "4567" and again for "89".
    // It returns the 6 bytes really skipped, not the 100 asked for.
    EXPECT_EQ(stream.skip(100), 6);
    EXPECT_EQ(stream.readByte(), -1);
}

TEST(InputStream, ReadErrorEndsEveryKindOfRead) {
    // Descriptor -1 makes each system read fail. Only read() passes this on as a negative value;
    // the others answer as at end of input.
    InputStream stream(-1, 16);
    char target[16];
    EXPECT_LT(stream.read(target, 0, 16), 0);
    EXPECT_EQ(stream.readByte(), -1);
    EXPECT_EQ(stream.readLine(target, 16), nullptr);
    EXPECT_EQ(stream.skip(5), 0);
}

TEST(BufferInputStream, HandsOutEachBlockTheOwnerFills) {
    BufferInputStream stream(4);
    char target[8] = {};
    for (std::string sector : {"abcd", "efgh", "ijkl"}) {
        SCOPED_TRACE(sector);
        // The owner writes straight into the stream's memory. Once a block is used up, the next
        // read starts at its beginning again without any further call, so the new data must be in
        // place before that read.
        sector.copy(stream.data(), 4);
        EXPECT_EQ(stream.read(target, 0, 8), 4);
        EXPECT_EQ(std::string(target, 4), sector);
    }
    // A partly consumed block is finished before the next one starts.
    std::string("wxyz").copy(stream.data(), 4);
    EXPECT_EQ(stream.read(target, 0, 2), 2);
    // Eight bytes are asked for, but a read stops at the end of the block and does not run on into
    // the next.
    EXPECT_EQ(stream.read(target, 0, 8), 2);
    EXPECT_EQ(std::string(target, 2), "yz");
}
