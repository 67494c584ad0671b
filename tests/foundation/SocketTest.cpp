// Listening, accepting and closing connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "foundation/UniqueFd.h"

using namespace nettest;
using namespace std::chrono_literals;

namespace {

// The pause callback copies both `pauses` and `onPause`, so the counter it points to must outlive
// the ServerSocket constructor that runs the retries. It counts first, then runs the optional
// hook, then sleeps 10 ms, so a test can change the state of the port between two bind attempts.
ServerSocket::BindRetry quickRetry(int attempts, int* pauses, std::function<void()> onPause = {}) {
    ServerSocket::BindRetry retry;
    retry.attempts = attempts;
    retry.pause = [=] {
        ++*pauses;
        if (onPause)
            onPause();
        std::this_thread::sleep_for(10ms);
    };
    return retry;
}

// Gives the port of this end of the connection in host byte order; for a client socket that is the
// number the accepting side should see as its peer port.
int localPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// The holder listens on a port the kernel picked, and keeps it for the whole test, so each bind to
// it must fail. One attempt gives no pause, two attempts give one, and the message stays the same.
TEST(ServerSocket, BusyPortIsRetriedThenRefused) {
    ServerSocket holder(0);
    for (int attempts : {1, 2}) {
        SCOPED_TRACE(attempts);
        int pauses = 0;
        EXPECT_EQ(messageOf([&] {
                      ServerSocket second(holder.getPort(), quickRetry(attempts, &pauses));
                  }),
                  "cannot bind socket to port " + std::to_string(holder.getPort()));
        EXPECT_EQ(pauses, attempts - 1);  // a pause between attempts, none after the last
    }
}

TEST(ServerSocket, PortFreedDuringTheRetriesIsTaken) {
    auto holder = std::make_unique<ServerSocket>(0);
    int port = holder->getPort();
    int pauses = 0;
    // The first attempt finds the port taken, the hook then destroys the holder within the first
    // pause, and the second attempt succeeds, hence exactly one pause. With 10 ms per pause, 600
    // attempts leave about six seconds of slack that a good run doesn't use.
    ServerSocket second(port, quickRetry(600, &pauses, [&] { holder.reset(); }));
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(second.getPort(), port);
    // The listening descriptor is not inherited by the programs the daemon runs.
    EXPECT_NE(::fcntl(second.getFd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ServerSocket, AcceptGivesASocketThatKnowsItsPeer) {
    ServerSocket listener(0);
    UniqueFd client = connectLoopback(listener.getPort());
    std::unique_ptr<Socket> accepted = listener.accept();
    // The client stays open until after `accepted` is destroyed, because locals go in reverse
    // order; without the zero wait the close would linger for a peer that doesn't hang up.
    accepted->setCloseWait(0ms);
    ASSERT_NE(accepted->getReader(), nullptr);
    ASSERT_NE(accepted->getInputStream(), nullptr);
    EXPECT_NE(::fcntl(accepted->getFd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(accepted->getPeerName().str(), "127.0.0.1");
    EXPECT_EQ(accepted->getPeerPort(), localPort(client.get()));

    EXPECT_EQ(accepted->setKeepAlive(), 0);
    int on = 0;
    socklen_t size = sizeof on;
    ::getsockopt(accepted->getFd(), SOL_SOCKET, SO_KEEPALIVE, &on, &size);
    EXPECT_EQ(on, 1);
}

// Many clients connecting at once before the daemon accepts any: each
// connect completes at once instead of waiting for a SYN retransmit.
TEST(ServerSocket, ParallelConnectsCompleteBeforeTheFirstAccept) {
    ServerSocket listener(0);
    constexpr int kClients = 64;
    std::vector<UniqueFd> clients;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listener.getPort()));
    for (int i = 0; i < kClients; ++i) {
        // Non-blocking, so that one thread can start all 64 connects before looking at the result
        // of the first.
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(fd.valid());
        int result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS);
        clients.push_back(std::move(fd));
    }
    // One deadline is shared by all clients. Its 500 ms lie below the usual first SYN
    // retransmission time of one second, so a connect whose SYN was dropped can't be finished in
    // time and is missing from the count.
    auto deadline = std::chrono::steady_clock::now() + 500ms;
    int completed = 0;
    for (UniqueFd& fd : clients) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // The remaining time is clamped to zero because poll() takes a negative time-out as "wait
        // forever". A socket also turns writable when its connect fails, so only SO_ERROR equal to
        // 0 counts as completed.
        if (::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count()))) == 1 &&
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
            ++completed;
    }
    EXPECT_EQ(completed, kClients);
    EXPECT_GE(ServerSocket::systemBacklog(), 128);
}

TEST(ServerSocket, FailedAcceptNamesThePort) {
    ServerSocket listener(0);
    ::shutdown(listener.getFd(), SHUT_RDWR);  // accept() now fails at once
    EXPECT_EQ(messageOf([&] { listener.accept(); }),
              "accept() failed on port " + std::to_string(listener.getPort()));
}

TEST(Socket, DefaultSocketHasNothing) {
    Socket empty;
    EXPECT_EQ(empty.getFd(), -1);
    EXPECT_EQ(empty.getReader(), nullptr);
    EXPECT_EQ(empty.getInputStream(), nullptr);
    EXPECT_EQ(empty.getPeerName().str(), "");
    EXPECT_EQ(empty.getPeerPort(), -1);
    // Without a descriptor, write reports 0 bytes written and doesn't throw.
    EXPECT_EQ(empty.write("x", 1), 0);
}

TEST(Socket, PeerWithoutIPv4AddressStaysUnknown) {
    auto [ours, peer] = socketPair();
    Socket socket(ours.release());
    socket.setCloseWait(0ms);
    // "unknown" marks a connected socket whose peer has no IPv4 address, while a socket without a
    // descriptor has an empty name; the port is -1 in both cases.
    EXPECT_EQ(socket.getPeerName().str(), "unknown");
    EXPECT_EQ(socket.getPeerPort(), -1);
}

TEST(Socket, PeerGetsAllDataAndTheEndBeforeTheClose) {
    auto [ours, peer] = socketPair();
    std::string answer(300000, 'a');  // more than the socket buffer holds
    // The reader has to run before the write starts: 300000 bytes don't fit in the socket buffer,
    // so the write would block with nobody draining it. The thread borrows the raw descriptor, so
    // `peer` may be reset only after `received.get()` has returned.
    auto received = std::async(std::launch::async, [fd = peer.get()] { return readToEnd(fd); });
    auto socket = std::make_unique<Socket>(ours.release());
    ASSERT_EQ(socket->write(answer.data(), static_cast<int>(answer.size())),
              static_cast<int>(answer.size()));
    auto closing = std::async(std::launch::async, [&] { socket.reset(); });
    // The peer sees everything and the end of stream while the close still
    // waits for it; closing its own side lets the close finish.
    EXPECT_EQ(received.get(), answer);
    // A time-out is the wanted outcome here: the destructor is still waiting for the peer to close
    // its side. The test sets no close wait of its own, so the default has to be longer than this
    // check.
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
    peer.reset();
    EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
}

TEST(Socket, PeerThatStaysOpenIsCutOffAfterTheCloseWait) {
    auto [ours, peer] = socketPair();
    auto socket = std::make_unique<Socket>(ours.release());
    socket->setCloseWait(50ms);
    // These bytes are still unread when the socket is closed. Closing with unread input can reach
    // the peer as a connection reset, so the orderly end checked below depends on the close
    // draining them first.
    writeAll(peer.get(), std::string(50000, 'n'));  // never read by the server
    auto closing = std::async(std::launch::async, [&] { socket.reset(); });
    EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(readToEnd(peer.get()), "");  // an orderly end, not a hang
}

// A peer that sends a byte now and then, never quite going quiet: the close
// wait bounds the whole drain, not each pause.
TEST(Socket, PeerThatTricklesIsCutOffAfterTheCloseWaitInAll) {
    auto [ours, peer] = socketPair();
    auto socket = std::make_unique<Socket>(ours.release());
    socket->setCloseWait(200ms);
    std::atomic<bool> closed{false};
    std::thread trickle([&, fd = peer.get()] {
        while (!closed) {
            // MSG_NOSIGNAL makes a send to the closed socket return an error, which ends the loop;
            // otherwise SIGPIPE would kill the test program.
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1)
                break;
            std::this_thread::sleep_for(20ms);
        }
    });
    auto start = std::chrono::steady_clock::now();
    auto closing = std::async(std::launch::async, [&] { socket.reset(); });
    // A byte comes every 20 ms, so a 200 ms wait that started afresh with each byte would never
    // run out. These checks are EXPECT, not ASSERT, because returning before the join would
    // destroy a running thread and terminate the program.
    EXPECT_EQ(closing.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    closed = true;
    trickle.join();
}
}  // namespace
