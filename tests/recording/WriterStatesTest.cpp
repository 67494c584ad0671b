// The writer states a waiting client is sent (the 199 lines) name the user
// who holds a writer without reading that user's connection: the holder may
// change its names or end while another thread shows them.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/ProtocolTestSupport.h"
#include "config/Config.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"
#include "recording/ServerElite.h"

namespace {

using protocoltest::CapturingSocket;
using protocoltest::FakeConnection;

// Spins on a flag without synchronising with its writer, so the waits add no
// ordering between the threads that a race detector would take into account.
void waitFor(const std::atomic<bool>& flag) {
    while (!flag.load(std::memory_order_relaxed))
        std::this_thread::yield();
}

TEST(WriterStates, HolderIsTakenAtReservationNotReadFromItsConnection) {
    testsupport::ScopedConfig scoped;
    Config& config = scoped.get();
    config.writers.count = 1;
    config.writers[0].speedCDR = 16;
    config.writers[0].name = String("Simulated writer");
    config.waitForCD = 10;
    config.item(config.itemIndex("showUsers")).activeValue = Boolean(true);
    auto queues = std::make_shared<WriterQueues>(Config::current());
    queues->prepareDevice = nullptr;

    FakeConnection holder;
    EXPECT_EQ(holder.command("user noID alice"), std::vector<std::string>{"OK "});

    std::atomic<bool> reserved{false};
    std::atomic<bool> shown{false};
    std::string stateLine;
    // Another client's connection thread, waiting in a queue: it shows the
    // writer states while alice holds the writer.
    std::thread waiting([&] {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd peer(ends[1]);
        CapturingSocket socket(ends[0]);
        Connection other(&socket, std::make_shared<ServerElite>());
        waitFor(reserved);
        other.edition().sendWriterStates(other);
        stateLine = socket.take();
        shown.store(true, std::memory_order_relaxed);
    });
    auto job = holder.job();
    queues->runOnWriter(*job, holder.server->connectionNumber * 100, [&](int writer) {
        EXPECT_EQ(writer, 0);
        reserved.store(true, std::memory_order_relaxed);
        waitFor(shown);
    });
    // Free again, alice's connection takes another name, as its next "user"
    // command does. (Written here directly: the command's own path shares
    // the configuration snapshot's count with the other thread, which orders
    // the two threads by chance and would hide a race from the detector.)
    holder.server->client.userName = std::string("bob");
    waiting.join();

    EXPECT_EQ(stateLine.rfind("199 1 Simulated writer reserved by alice@", 0), 0u) << stateLine;
    EXPECT_EQ(WriterStatus::at(0).holder(), "");
    WriterStatus::at(0).clear();
}

}  // namespace
