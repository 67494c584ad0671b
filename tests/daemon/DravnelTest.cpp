// A connection thread deciding from the peer's first bytes, and from its
// silence, how the conversation goes. The wait for a silent peer is
// shortened here; the daemon's own ten seconds are the same code path.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/Dravnel.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "support/DaemonHarness.h"

using namespace testsupport;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

namespace {

class FirstBytes : public ::testing::Test {
protected:
    void TearDown() override { Dravnel::setFirstBytesWait(Dravnel::kFirstBytesWait); }

    // Connects a client and serves the accepted end on its own detached
    // connection thread, as the accept loop does.
    std::unique_ptr<TcpClient> connect() {
        auto client = std::make_unique<TcpClient>(listener.getPort());
        std::unique_ptr<Socket> accepted = listener.accept();
        accepted->setCloseWait(milliseconds(0));
        auto* thread = new Dravnel(std::move(accepted));
        EXPECT_EQ(thread->start(), 0);
        return client;
    }

    static bool greeted(const Lines& lines) {
        return lines.size() >= 2 && lines.front() == "INFO Dravnel Elite 2.6.92n" &&
               lines.back() == "OK connected";
    }

    ServerSocket listener{0};
};

TEST_F(FirstBytes, SilentPeerIsGreetedWhenTheWaitEnds) {
    const milliseconds wait(300);
    Dravnel::setFirstBytesWait(wait);
    auto start = std::chrono::steady_clock::now();
    auto client = connect();
    Lines greeting = client->readReply();
    EXPECT_TRUE(greeted(greeting)) << ::testing::PrintToString(greeting);
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
    client->sendLine("noop");
    EXPECT_EQ(client->readReply(), Lines{"OK "});
    client->sendLine("quit");
    EXPECT_EQ(client->readReply(), Lines{"OK "});
    EXPECT_TRUE(client->waitClosed());
}

TEST_F(FirstBytes, KeywordStartsTheSessionWithoutWaiting) {
    // A wait far longer than the read below: only the keyword can bring the
    // greeting in time.
    Dravnel::setFirstBytesWait(milliseconds(120000));
    auto client = connect();
    client->sendLine("DVLP");
    Lines greeting = client->readReply(10000);
    EXPECT_TRUE(greeted(greeting)) << ::testing::PrintToString(greeting);
    client->sendLine("quit");
    EXPECT_EQ(client->readReply(), Lines{"OK "});
}

}  // namespace
