// Connections as an attacker or a busy site makes them, through the port and
// the real connection threads: pipelined bytes after the first line, held
// connections, idle sessions and password guessing. Every long wait of the
// daemon is shortened through its setter.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Accounts.h"
#include "config/ConfigItem.h"
#include "daemon/Dravnel.h"
#include "foundation/Integer.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Server.h"
#include "support/DaemonHarness.h"
#include "support/LogCapture.h"
#include "support/ScopedConfig.h"

using namespace testsupport;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

class Hardening : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(accountsPath, "anna:" + Accounts::storedForm("Anna-Pass-1") + ":\n");
        config->accountsFile = accountsPath;
        RuntimeObjects::rebuild(config.get());
    }
    void TearDown() override {
        // Every connection thread of the test has ended before the objects go.
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Server::liveSessions() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        Dravnel::setFirstBytesWait(Dravnel::kFirstBytesWait);
        Server::setLoginFailureDelay(Server::kLoginFailureDelay);
        Server::setIdleMinuteLength(std::chrono::minutes(1));
        RuntimeObjects::clear();
    }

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

    std::unique_ptr<TcpClient> greetedClient() {
        auto client = connect();
        client->sendLine("DVLP");
        Lines greeting = client->readReply();
        EXPECT_FALSE(greeting.empty());
        if (!greeting.empty()) {
            EXPECT_EQ(greeting.back(), "OK connected");
        }
        return client;
    }

    TempDir dir;
    std::string accountsPath = dir / "accounts";
    ScopedConfig config;
    LogCapture log{2};
    ServerSocket listener{0};
};

// Wrong passwords: three answered at once, each further one after the
// wait, and the tenth ends the connection; each is logged with the peer.
TEST_F(Hardening, PasswordGuessingIsSlowedAndEnded) {
    const milliseconds delay(150);
    Server::setLoginFailureDelay(delay);
    auto client = greetedClient();
    client->sendLine("setProtocol 4");
    ASSERT_EQ(client->readReply(), Lines{"OK "});
    for (int attempt = 1; attempt <= Server::kLoginFailuresBeforeEnd; ++attempt) {
        auto start = Clock::now();
        client->sendLine("login anna wrong" + std::to_string(attempt));
        EXPECT_EQ(client->readReply(), Lines{"ERR Invalid password."}) << attempt;
        auto took = Clock::now() - start;
        if (attempt <= Server::kLoginFailuresBeforeDelay)
            EXPECT_LT(took, delay) << attempt;
        else
            EXPECT_GE(took, delay) << attempt;
    }
    EXPECT_TRUE(client->waitClosed(5000));
    const std::string text = log.text();
    EXPECT_NE(text.find("L2 login failed for <anna> from 127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong"), std::string::npos) << "password in the log";

    // A fresh connection starts counting anew and still logs in.
    auto again = greetedClient();
    again->sendLine("login anna Anna-Pass-1");
    EXPECT_EQ(again->readReply(), Lines{"OK LOGIN completed"});
    again->sendLine("quit");
    again->readReply();
}

// An idle protocol session ends after maxIdleMinutes (a minute lasts 100 ms
// here); 0 keeps it for ever; input before the limit starts the wait anew.
TEST_F(Hardening, IdleSessionsEnd) {
    Server::setIdleMinuteLength(milliseconds(100));
    for (int minutes : {2, 0}) {
        SCOPED_TRACE(minutes);
        ScopedConfig idle;
        idle->item(idle->itemIndex("maxIdleMinutes")).activeValue = Integer(minutes);
        auto client = greetedClient();
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(milliseconds(120));
            client->sendLine("noop");
            EXPECT_EQ(client->readReply(), Lines{"OK "});
        }
        auto start = Clock::now();
        std::string line;
        if (minutes == 0) {
            EXPECT_FALSE(client->readLine(line, 600)) << line;
            client->sendLine("quit");
            EXPECT_EQ(client->readReply(), Lines{"OK "});
            continue;
        }
        ASSERT_TRUE(client->readLine(line, 5000));
        EXPECT_EQ(line, "ERR idle for 2 minutes");
        EXPECT_GE(Clock::now() - start, milliseconds(150));
        EXPECT_TRUE(client->waitClosed(5000));
        EXPECT_NE(log.text().find("idle for 2 minutes"), std::string::npos);
    }
}

}  // namespace
