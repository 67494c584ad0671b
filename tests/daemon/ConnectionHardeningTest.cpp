// Connections as an attacker or a busy site makes them, through the port and
// the real connection threads: pipelined bytes after the first line, held
// connections, idle sessions and password guessing. Every long wait of the
// daemon is shortened through its setter.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Accounts.h"
#include "config/ConfigItem.h"
#include "daemon/Dravnel.h"
#include "foundation/Integer.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "foundation/String.h"
#include "foundation/UniqueFd.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/LiveSessions.h"
#include "protocol/RuntimeObjects.h"
#include "support/DaemonHarness.h"
#include "support/LogCapture.h"
#include "support/ScopedConfig.h"
#include "support/TlsClient.h"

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
        while (LiveSessions::count() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        Dravnel::setFirstBytesWait(Dravnel::kFirstBytesWait);
        ConnectionLimits::setLoginFailureDelay(ConnectionLimits::kLoginFailureDelay);
        ConnectionLimits::setIdleMinuteLength(std::chrono::minutes(1));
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
    // Long enough that checking a stored password on a loaded machine never
    // takes as long as the delay.
    const milliseconds delay(500);
    ConnectionLimits::setLoginFailureDelay(delay);
    auto client = greetedClient();
    client->sendLine("setProtocol 4");
    ASSERT_EQ(client->readReply(), Lines{"OK "});
    for (int attempt = 1; attempt <= ConnectionLimits::kLoginFailuresBeforeEnd; ++attempt) {
        auto start = Clock::now();
        client->sendLine("login anna wrong" + std::to_string(attempt));
        EXPECT_EQ(client->readReply(), Lines{"ERR Invalid password."}) << attempt;
        auto took = Clock::now() - start;
        if (attempt <= ConnectionLimits::kLoginFailuresBeforeDelay)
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
    ConnectionLimits::setIdleMinuteLength(milliseconds(100));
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

// The first line and several commands in one go, split into two writes at
// every offset: the session answers every command, in order.
TEST_F(Hardening, CommandsSentWithTheFirstLineAreAnswered) {
    Dravnel::setFirstBytesWait(milliseconds(5000));
    const std::string bytes = "DVLP\nnoop\nsystem Linux\nquit\n";
    for (size_t split = 0; split <= bytes.size(); ++split) {
        SCOPED_TRACE(split);
        auto client = connect();
        client->send(bytes.substr(0, split));
        std::this_thread::sleep_for(milliseconds(2));
        client->send(bytes.substr(split));
        Lines greeting = client->readReply(5000);
        ASSERT_FALSE(greeting.empty());
        EXPECT_EQ(greeting.back(), "OK connected");
        for (int reply = 0; reply < 3; ++reply)
            EXPECT_EQ(client->readReply(5000), Lines{"OK "}) << reply;
        EXPECT_TRUE(client->waitClosed(5000));
    }
}

// Carries a TLS client's bytes over a TCP connection to the daemon: its
// first flight goes out behind "DVLPS\n", split into two writes at `split`;
// the daemon's "SSL: ..." line is taken off before the rest reaches TLS.
class TlsRelay {
public:
    TlsRelay(int port, size_t split) : tcp(port) {
        int pair[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        tlsSide.reset(pair[0]);
        relaySide.reset(pair[1]);
        worker = std::thread([this, split] { relay(split); });
    }
    ~TlsRelay() {
        ::shutdown(relaySide.get(), SHUT_RDWR);
        ::shutdown(tcp.descriptor(), SHUT_RDWR);
        worker.join();
    }
    int tlsDescriptor() const { return tlsSide.get(); }
    std::string announcement() {
        std::lock_guard<std::mutex> guard(lock);
        return firstLine;
    }

private:
    void relay(size_t split) {
        bool firstFlight = true;
        bool lineSeen = false;
        std::string serverBytes;
        char chunk[16384];
        for (;;) {
            pollfd p[2] = {{relaySide.get(), POLLIN, 0}, {tcp.descriptor(), POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0)
                return;
            if (p[0].revents) {
                ssize_t n = ::read(relaySide.get(), chunk, sizeof chunk);
                if (n <= 0)
                    return;
                std::string out(chunk, static_cast<size_t>(n));
                if (firstFlight) {
                    out = "DVLPS\n" + out;
                    const size_t at = std::min(split, out.size());
                    tcp.send(out.substr(0, at));
                    std::this_thread::sleep_for(milliseconds(2));
                    out = out.substr(at);
                    firstFlight = false;
                }
                tcp.send(out);
            }
            if (p[1].revents) {
                ssize_t n = ::read(tcp.descriptor(), chunk, sizeof chunk);
                if (n <= 0)
                    return;
                serverBytes.assign(chunk, static_cast<size_t>(n));
                if (!lineSeen) {
                    const size_t end = serverBytes.find('\n');
                    std::lock_guard<std::mutex> guard(lock);
                    firstLine += serverBytes.substr(0, end);
                    if (end == std::string::npos)
                        continue;
                    lineSeen = true;
                    serverBytes.erase(0, end + 1);
                }
                if (::write(relaySide.get(), serverBytes.data(), serverBytes.size()) < 0)
                    return;
            }
        }
    }

    TcpClient tcp;
    UniqueFd tlsSide, relaySide;
    std::mutex lock;
    std::string firstLine;
    std::thread worker;
};

TEST_F(Hardening, TlsHandshakeSentWithTheFirstLineSucceeds) {
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl command not found";
    ASSERT_EQ(makeSelfSignedPem(dir / "server.pem", dir / "cert.pem"), "");
    ScopedConfig tls;
    tls->item(tls->itemIndex("sslCertificateFile")).activeValue =
        String((dir / "server.pem").c_str());
    Dravnel::setFirstBytesWait(milliseconds(5000));
    // Every offset in and near the keyword, then a sample of the handshake.
    std::vector<size_t> splits;
    for (size_t split = 0; split <= 12; ++split)
        splits.push_back(split);
    for (size_t split = 40; split < 400; split += 61)
        splits.push_back(split);
    for (size_t split : splits) {
        SCOPED_TRACE(split);
        std::thread serve([this] {
            std::unique_ptr<Socket> accepted = listener.accept();
            accepted->setCloseWait(milliseconds(0));
            auto* thread = new Dravnel(std::move(accepted));
            EXPECT_EQ(thread->start(), 0);
        });
        TlsRelay relay(listener.getPort(), split);
        serve.join();
        TlsClient client(relay.tlsDescriptor(), dir / "cert.pem");
        ASSERT_TRUE(client.handshake());
        Lines greeting = client.readReply();
        ASSERT_FALSE(greeting.empty());
        EXPECT_EQ(greeting.back(), "OK connected");
        EXPECT_EQ(relay.announcement(), "SSL: internal");
        client.send("noop\nquit\n");
        EXPECT_EQ(client.readReply(), Lines{"OK "});
        EXPECT_EQ(client.readReply(), Lines{"OK "});
    }
}

// Peers that start and then stall: a partial first word, a first line
// without its end, a TLS request without a handshake. Each is closed once
// the first-bytes wait is over, and its thread ends.
TEST_F(Hardening, StalledFirstLineAndHandshakeAreBounded) {
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl command not found";
    ASSERT_EQ(makeSelfSignedPem(dir / "server.pem", dir / "cert.pem"), "");
    ScopedConfig tls;
    tls->item(tls->itemIndex("sslCertificateFile")).activeValue =
        String((dir / "server.pem").c_str());
    const milliseconds wait(300);
    Dravnel::setFirstBytesWait(wait);
    for (const char* start : {"G", "DVLP", "DVLP more words", "DVLPS\n"}) {
        SCOPED_TRACE(start);
        auto begin = Clock::now();
        auto client = connect();
        client->send(start);
        EXPECT_TRUE(client->waitClosed(5000));
        EXPECT_GE(Clock::now() - begin, wait - milliseconds(20));
    }
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Dravnel::liveConnectionThreads() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(Dravnel::liveConnectionThreads(), 0);
}

// Past the thread cap the accept loop answers at once and closes: "ERR"
// for a protocol client, 503 for a browser.
TEST_F(Hardening, ConnectionsBeyondTheThreadCapAreRefused) {
    Dravnel::setMaxConnectionThreads(2);
    Dravnel::setFirstBytesWait(milliseconds(60000));
    // The accept loop never returns; its socket lives as long as the process.
    static ServerSocket* loopListener = new ServerSocket(0);
    std::thread([] { Dravnel::serveForever(*loopListener); }).detach();
    std::vector<std::unique_ptr<TcpClient>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<TcpClient>(loopListener->getPort()));
        held.back()->sendLine("DVLP");
        ASSERT_FALSE(held.back()->readReply(5000).empty());
    }
    TcpClient protocol(loopListener->getPort());
    std::string line;
    ASSERT_TRUE(protocol.readLine(line, 5000));
    EXPECT_EQ(line, "ERR too many connections");
    EXPECT_TRUE(protocol.waitClosed(5000));

    TcpClient browser(loopListener->getPort());
    browser.send("GET / HTTP/1.0\r\n\r\n");
    // The request may arrive after the refusal was decided: either answer is a refusal.
    ASSERT_TRUE(browser.readLine(line, 5000));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    EXPECT_TRUE(line == "HTTP/1.0 503 Service Unavailable" || line == "ERR too many connections")
        << line;
    EXPECT_TRUE(browser.waitClosed(5000));

    for (auto& client : held) {
        client->sendLine("quit");
        client->readReply(5000);
        EXPECT_TRUE(client->waitClosed(5000));
    }
    // Once those have ended, the freed places serve new connections again.
    held.clear();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Dravnel::liveConnectionThreads() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(Dravnel::liveConnectionThreads(), 0);
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<TcpClient>(loopListener->getPort()));
        held.back()->sendLine("DVLP");
        const Lines greeting = held.back()->readReply(5000);
        ASSERT_FALSE(greeting.empty()) << i;
        EXPECT_EQ(greeting.back(), "OK connected") << i;
    }
    Dravnel::setMaxConnectionThreads(Dravnel::kMaxConnectionThreads);
}

// The accept loop reuses system threads, but every connection is still a
// thread of its own in the log: each access line carries its own number.
TEST_F(Hardening, EachConnectionLogsUnderItsOwnThreadNumber) {
    static ServerSocket* loopListener = new ServerSocket(0);
    std::thread([] { Dravnel::serveForever(*loopListener); }).detach();
    constexpr int kRequests = 3;
    for (int i = 0; i < kRequests; ++i) {
        TcpClient browser(loopListener->getPort());
        browser.send("GET /missing" + std::to_string(i) + ".txt HTTP/1.0\r\n\r\n");
        std::string line;
        ASSERT_TRUE(browser.readLine(line, 5000)) << i;
        EXPECT_EQ(line, "HTTP/1.0 404 Not Found") << i;
        EXPECT_TRUE(browser.waitClosed(5000)) << i;
    }
    // Each request's access line, found by its path, with its thread number.
    std::vector<std::string> numbers;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (static_cast<int>(numbers.size()) < kRequests && Clock::now() < deadline) {
        numbers.clear();
        const std::string text = log.text();
        for (int i = 0; i < kRequests; ++i) {
            const size_t at =
                text.find("\"GET /missing" + std::to_string(i) + ".txt HTTP/1.0\" 404");
            if (at == std::string::npos)
                break;
            const size_t lineStart = text.rfind('\n', at) + 1;
            numbers.push_back(text.substr(lineStart + 7, 6));
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(static_cast<int>(numbers.size()), kRequests) << log.text();
    for (int i = 0; i < kRequests; ++i) {
        EXPECT_EQ(numbers[i][0], 'T') << numbers[i];
        for (int j = i + 1; j < kRequests; ++j)
            EXPECT_NE(numbers[i], numbers[j]) << log.text();
    }
}

}  // namespace
