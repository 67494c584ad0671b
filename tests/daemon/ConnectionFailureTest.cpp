// A connection thread that fails ends only its own connection: a library
// exception thrown inside a command, and a fatal signal delivered to the
// thread while another thread holds the log's lock.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Dravnel.h"
#include "daemon/SignalHandlers.h"
#include "foundation/Log.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "protocol/Connection.h"
#include "recording/ServerElite.h"
#include "support/DaemonHarness.h"
#include "support/LogCapture.h"

using namespace testsupport;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

namespace {

// A session whose noop fails the way a library call fails.
class FailingSession : public Connection {
public:
    explicit FailingSession(Socket* socket) : Connection(socket, std::make_shared<ServerElite>()) {}

protected:
    void commandStarting(const char* name) override {
        if (strcmp(name, "noop") == 0)
            throw std::runtime_error("simulated library failure");
    }
};

[[maybe_unused]] std::set<pid_t> threadIds() {
    std::set<pid_t> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.')
                ids.insert(static_cast<pid_t>(atoi(entry->d_name)));
        }
        closedir(dir);
    }
    return ids;
}

[[maybe_unused]] bool threadGone(pid_t id, milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    const std::string path = "/proc/self/task/" + std::to_string(id);
    while (std::chrono::steady_clock::now() < deadline) {
        if (access(path.c_str(), F_OK) != 0)
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

class ConnectionFailure : public ::testing::Test {
protected:
    void TearDown() override { Dravnel::setSessionFactory(nullptr); }

    // Connects a client, serves it on its own connection thread and waits
    // for the greeting.
    std::unique_ptr<TcpClient> greetedClient() {
        auto client = std::make_unique<TcpClient>(listener.getPort());
        std::unique_ptr<Socket> accepted = listener.accept();
        accepted->setCloseWait(milliseconds(0));
        auto* thread = new Dravnel(std::move(accepted));
        EXPECT_EQ(thread->start(), 0);
        client->sendLine("DVLP");
        const Lines greeting = client->readReply();
        EXPECT_FALSE(greeting.empty());
        EXPECT_EQ(greeting.empty() ? "" : greeting.back(), "OK connected");
        return client;
    }

    void expectServed() {
        auto next = greetedClient();
        next->sendLine("quit");
        EXPECT_EQ(next->readReply(), Lines{"OK "});
        EXPECT_TRUE(next->waitClosed());
    }

    ServerSocket listener{0};
};

TEST_F(ConnectionFailure, ALibraryExceptionInACommandEndsOnlyThatConnection) {
    LogCapture log(1);
    Dravnel::setSessionFactory(
        [](Socket* socket) { return std::make_unique<FailingSession>(socket); });
    auto client = greetedClient();
    client->sendLine("noop");
    EXPECT_TRUE(client->waitClosed());
    EXPECT_NE(log.text().find(" L1 Exception: simulated library failure\n"), std::string::npos)
        << log.text();

    Dravnel::setSessionFactory(nullptr);
    expectServed();
}

TEST_F(ConnectionFailure, AFatalSignalEndsOnlyTheReceivingThreadEvenUnderTheLogLock) {
#if defined(DRAVNEL_SANITIZER_BUILD)
    GTEST_SKIP() << "the sanitizers keep their own fatal-signal handlers";
#else
    signals::installFatalHandlers();
    LogCapture log(1);
    const std::set<pid_t> before = threadIds();
    auto victim = greetedClient();
    std::vector<pid_t> added;
    for (pid_t id : threadIds()) {
        if (!before.count(id))
            added.push_back(id);
    }
    ASSERT_EQ(added.size(), 1u) << "the connection thread is the one new thread";

    {
        // Another thread holds the log's lock, as a thread does that is
        // writing a line at the moment of the crash.
        std::unique_lock<std::mutex> held = Log::instance().holdLockForTest();
        ASSERT_EQ(syscall(SYS_tgkill, getpid(), added[0], SIGSEGV), 0);
        EXPECT_TRUE(threadGone(added[0], milliseconds(10000)));
    }
    EXPECT_NE(log.text().find(" L1 sigSegvHandler: preparing for termination\n"), std::string::npos)
        << log.text();
    // The log takes ordinary lines again, and new clients are served.
    Log::instance().log(1, "after the crash");
    EXPECT_NE(log.text().find(" L1 after the crash\n"), std::string::npos);
    expectServed();
#endif
}

}  // namespace
