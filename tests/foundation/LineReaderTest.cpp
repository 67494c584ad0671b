/*
 * Feeds LineReader through a pipe and checks how it cuts tool output into lines, waits and ends.
 * Feed owns both pipe ends, and a test decides when bytes arrive and when the writer closes.
 * readAvailable drains what has been written so far and takes a timeout as the sign to stop,
 * whereas readAll runs to end of data and therefore needs the writer closed first. The timeout
 * unit is shared by all readers, so tests that shorten it do so through UnitGuard, which puts the
 * old value back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/LineReader.h"
#include "support/ExceptionCapture.h"

namespace {

using Lines = std::vector<std::string>;

// A pipe whose read end feeds a LineReader.
class Feed {
public:
    Feed() {
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
    }
    ~Feed() {
        closeWriter();
        close(fds[0]);
    }
    void write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // A pipe may accept fewer bytes than offered, so go on from where the last write
            // stopped.
            ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
    }
    void closeWriter() {
        if (fds[1] >= 0)
            close(fds[1]);
        // Marks the end as closed, so that the destructor does not close the same number again
        // after a test has done so.
        fds[1] = -1;
    }
    int readEnd() const { return fds[0]; }

private:
    int fds[2] = {-1, -1};
};

// Reads until end of data.
void readAll(LineReader& reader, Lines& lines) {
    while (const char* line = reader.readLine(0))
        lines.emplace_back(line);
}

// Reads the lines that the bytes written so far allow, stopping when the
// reader would have to wait for more.
void readAvailable(LineReader& reader, Lines& lines) {
    for (;;) {
        const char* line = nullptr;
        // A timeout of 1 is one unit as set by UnitGuard, not a fixed time.
        const auto thrown = testsupport::thrownException([&] { line = reader.readLine(1); });
        if (thrown) {
            ASSERT_EQ("timeout", thrown->message);
            return;
        }
        if (!line)
            return;
        lines.emplace_back(line);
    }
}

class UnitGuard {
public:
    explicit UnitGuard(std::chrono::milliseconds unit) : saved(LineReader::getTimeoutUnit()) {
        LineReader::setTimeoutUnit(unit);
    }
    ~UnitGuard() { LineReader::setTimeoutUnit(saved); }

private:
    std::chrono::milliseconds saved;
};

// A transcript with every kind of terminator: CR LF, LF LF, CR progress,
// backspace redraws (with runs longer than the figure) and no final terminator.
const std::string kTranscript =
    "Cdrecord 2.01\r\n"
    "scsidev: '0,0,0'\n\n"
    "Track 01:   1 MB\b\b\b\b2 MB\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b\b3 MB\r\n"
    "Fixating...\r"
    "\b\bdone\n"
    "ab\b\b\bc\n"
    "last";
// Four backspaces remove "1 MB" and "2 MB" takes its place after the kept "Track 01:   ". The
// longer run wipes the whole line, leaving just "3 MB". Each redraw first delivers the line as it
// stood, which is why "\b\bdone" at the start of a line yields an empty line before "done". CR LF
// and LF LF each end one line and add no empty one.
const Lines kTranscriptLines = {"Cdrecord 2.01",
                                "scsidev: '0,0,0'",
                                "Track 01:   1 MB",
                                "Track 01:   2 MB",
                                "3 MB",
                                "Fixating...",
                                "",
                                "done",
                                "ab",
                                "c",
                                "last"};

TEST(LineReader, SameLinesWhereverTheReadsSplitTheOutput) {
    UnitGuard unit(std::chrono::milliseconds(1));
    // Both ends are included, so either part may be empty. The splits between CR and LF or inside
    // a backspace run make the reader carry its state across a timeout.
    for (size_t split = 0; split <= kTranscript.size(); ++split) {
        SCOPED_TRACE("split at byte " + std::to_string(split));
        Feed feed;
        LineReader reader(feed.readEnd());
        Lines lines;
        feed.write(kTranscript.substr(0, split));
        readAvailable(reader, lines);
        feed.write(kTranscript.substr(split));
        feed.closeWriter();
        readAll(reader, lines);
        EXPECT_EQ(kTranscriptLines, lines);
    }
}

TEST(LineReader, OverLongLinesAreCutToTheBuffer) {
    struct Case {
        std::string bytes;
        Lines expected;
    };
    // The buffer holds 4096 bytes. 5000 gives 4096 + 904. In the second case the backspace drops
    // one of 3000, leaving 2999, and 4096 - 2999 = 1097 bytes of b still fit.
    const std::string a(3000, 'a'), b(3000, 'b');
    const Case cases[] = {
        // A full receive buffer without a terminator is a line of its own.
        {std::string(5000, 'x') + "\n", {std::string(4096, 'x'), std::string(904, 'x')}},
        // A line continued after a backspace keeps its first 4096 bytes.
        {a + "\b" + b + "\n", {a, std::string(2999, 'a') + std::string(1097, 'b')}},
    };
    for (const Case& c : cases) {
        Feed feed;
        LineReader reader(feed.readEnd());
        // Nothing reads yet, so the bytes have to fit into the pipe itself or this write would
        // block.
        feed.write(c.bytes);
        feed.closeWriter();
        Lines lines;
        readAll(reader, lines);
        EXPECT_EQ(c.expected, lines);
    }
}

TEST(LineReader, TimeoutKeepsBufferedBytes) {
    UnitGuard unit(std::chrono::milliseconds(10));
    Feed feed;
    LineReader reader(feed.readEnd());
    feed.write("partial ");
    auto before = std::chrono::steady_clock::now();
    // 10 units of 10 ms make the 100 ms checked below.
    EXPECT_EQ("timeout", testsupport::thrownMessage([&] { reader.readLine(10); }));
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    feed.write("line\n");
    EXPECT_STREQ("partial line", reader.readLine(10));
}

TEST(LineReader, ZeroTimeoutWaitsWithoutLimit) {
    UnitGuard unit(std::chrono::milliseconds(1));
    Feed feed;
    LineReader reader(feed.readEnd());
    std::thread writer([&] {
        // 30 ms is 30 times the unit, so a zero taken as a very short timeout would throw before
        // the line arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        feed.write("late\n");
    });
    const char* line = reader.readLine(0);
    writer.join();
    EXPECT_STREQ("late", line);
}

TEST(LineReader, HasLineOnlyForACompleteBufferedLine) {
    Feed feed;
    LineReader reader(feed.readEnd());
    EXPECT_FALSE(reader.hasLine());
    feed.write("a\nb\nc");
    EXPECT_STREQ("a", reader.readLine(0));
    EXPECT_TRUE(reader.hasLine());
    EXPECT_STREQ("b", reader.readLine(0));
    // "c" is buffered but has no terminator yet, so it does not count as a line.
    EXPECT_FALSE(reader.hasLine());
    feed.closeWriter();
    // End of data completes the unterminated rest. After that each further call gives null again.
    EXPECT_STREQ("c", reader.readLine(0));
    EXPECT_EQ(nullptr, reader.readLine(0));
    EXPECT_EQ(nullptr, reader.readLine(0));
}

}  // namespace
