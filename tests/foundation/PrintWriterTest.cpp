// The HTTP answer writer: its own descriptor, complete delivery, time-out.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "NetTestSupport.h"
#include "foundation/PrintWriter.h"
#include "foundation/String.h"
#include "foundation/StringBuffer.h"

using namespace nettest;

namespace {

// pipe2 puts the read end first. The pair is turned round so that its first member is the one to
// write to, which lets the caller treat pipes and sockets alike.
std::pair<UniqueFd, UniqueFd> pipePair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    return {UniqueFd(fds[1]), UniqueFd(fds[0])};  // write end, read end
}

}  // namespace

TEST(PrintWriter, DeliversEverythingInOrderOverSocketsAndPipes) {
    std::string bulk(1 << 20, 'x');
    // Puts a changing letter every 4093 bytes ('a' at 0, 'l' at 4093), so a lost, repeated or
    // swapped block changes the text.
    for (int i = 0; i < static_cast<int>(bulk.size()); i += 4093)
        bulk[i] = static_cast<char>('a' + i % 26);
    for (bool overPipe : {false, true}) {
        SCOPED_TRACE(overPipe ? "pipe" : "socket");
        auto [ours, peer] = overPipe ? pipePair() : socketPair();
        // A megabyte is more than the buffers hold: the writer must wait for the reader.
        auto received = std::async(std::launch::async, [fd = peer.get()] { return readToEnd(fd); });
        {
            PrintWriter writer(ours.get());
            // The byte E9 must arrive as it stands, neither widened nor re-encoded.
            writer.print("Ab\xe9|");
            writer.print(String("str|"));
            writer.print(String::tmp.append("tmp|"));
            StringBuffer buffer("buf\xe9|");
            writer.print(buffer);
            writer.write(bulk.data(), 0, static_cast<int>(bulk.size()));
            // The arguments are an offset and a length: skipping 2 and taking 4 sends "tail".
            writer.write("..tail", 2, 4);
        }
        // The reader sees end of input only when no write descriptor is left open, so get() would
        // wait forever without this.
        ours.reset();  // the writer's duplicate is already closed
        EXPECT_EQ(received.get(), "Ab\xe9|str|tmp|buf\xe9|" + bulk + "tail");
    }
}

TEST(PrintWriter, ClosesOnlyItsOwnDuplicate) {
    auto [ours, peer] = socketPair();
    int duplicate;
    {
        PrintWriter writer(ours.get());
        duplicate = writer.getFd();
        EXPECT_NE(duplicate, ours.get());
        // Close-on-exec keeps the duplicate out of child programs.
        EXPECT_NE(::fcntl(duplicate, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(::fcntl(duplicate, F_GETFD), -1);
    writeAll(ours.get(), "still open");
}

TEST(PrintWriter, DuplicationFailureThrows) {
    // Duplicating -1 fails with EBADF, which is 9; the message carries both the number and its
    // text.
    EXPECT_EQ(messageOf([] { PrintWriter writer(-1); }),
              "PrintWriter::PrintWriter: dup 9 Bad file descriptor");
}

TEST(PrintWriter, PeerThatNeverReadsTimesOut) {
    // The peer stays open but unread, so the write has to wait instead of failing.
    auto [ours, peer] = socketPair();
    PrintWriter writer(ours.get(), std::chrono::milliseconds(30));
    std::string page(16 << 20, 'p');  // far more than the socket buffers hold
    EXPECT_EQ(messageOf([&] { writer.write(page.data(), 0, static_cast<int>(page.size())); }),
              "timeout");
}

TEST(PrintWriter, WriteToAClosedPeerEndsQuietly) {
    auto [ours, peer] = socketPair();
    // Writing now fails with EPIPE, and the writer ends without an exception. SIGPIPE is ignored
    // by the constant in NetTestSupport.h; otherwise the signal would end the tests.
    peer.reset();
    PrintWriter writer(ours.get(), std::chrono::milliseconds(30));
    EXPECT_EQ(messageOf([&] { writer.print("nobody listens"); }), "(no exception)");
}
