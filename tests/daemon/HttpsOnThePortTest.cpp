// Browsers on the daemon's one port: a TLS handshake as the first bytes
// opens HTTPS with the daemon's certificate, beside plain HTTP and the
// command protocol; the handshake is bounded like a first line; forms with
// a password are refused in plain text from other machines. The waits are
// shortened through the connection thread's setter.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/Dravnel.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "foundation/String.h"
#include "support/DaemonHarness.h"
#include "support/ScopedConfig.h"
#include "support/TlsClient.h"
#include "web/PasswordTransport.h"

using namespace testsupport;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

class HttpsOnThePort : public ::testing::Test {
protected:
    void SetUp() override {
        if (opensslProgram().empty())
            GTEST_SKIP() << "openssl command not found";
        ASSERT_EQ(makeSelfSignedPem(dir / "server.pem", dir / "cert.pem"), "");
        std::filesystem::create_directories(dir / "http");
        writeFile(dir / "http/hello.txt", "hello over the port\n");
        config->item(config->itemIndex("sslCertificateFile")).activeValue =
            String((dir / "server.pem").c_str());
        config->item(config->itemIndex("httpDir")).activeValue = String((dir / "http").c_str());
        Dravnel::setFirstBytesWait(milliseconds(5000));
    }
    void TearDown() override {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Dravnel::liveConnectionThreads() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        Dravnel::setFirstBytesWait(Dravnel::kFirstBytesWait);
    }

    // Connects a client and serves the accepted end on its own connection
    // thread, as the accept loop does.
    std::unique_ptr<TcpClient> connect() {
        auto client = std::make_unique<TcpClient>(listener.getPort());
        startThread(listener.accept());
        return client;
    }
    static void startThread(std::unique_ptr<Socket> accepted) {
        accepted->setCloseWait(milliseconds(0));
        auto* thread = new Dravnel(std::move(accepted));
        EXPECT_EQ(thread->start(), 0);
    }

    // The whole answer to `request` over TLS, one entry per line (CR kept).
    Lines overTls(const std::string& request) {
        auto client = connect();
        TlsClient tls(client->descriptor(), dir / "cert.pem");
        EXPECT_TRUE(tls.handshake());
        tls.send(request);
        Lines lines;
        std::string line;
        while (tls.readLine(line))
            lines.push_back(line);
        return lines;
    }

    static bool contains(const Lines& lines, const std::string& wanted) {
        for (const std::string& line : lines)
            if (line.find(wanted) != std::string::npos)
                return true;
        return false;
    }

    TempDir dir;
    ScopedConfig config;
    ServerSocket listener{0};
};

TEST_F(HttpsOnThePort, TlsRequestIsServedAsHttp) {
    Lines answer = overTls("GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front(), "HTTP/1.0 200 OK\r");
    EXPECT_EQ(answer.back(), "hello over the port");

    // A word that is no HTTP method inside TLS is answered as in plain text.
    Lines other = overTls("FOO / HTTP/1.0\r\n\r\n");
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(other.front(), "HTTP/1.0 501 Not Implemented\r");
}

// The same port goes on serving plain HTTP and both protocol openings.
TEST_F(HttpsOnThePort, PlainHttpAndTheProtocolAreUnaffected) {
    auto browser = connect();
    browser->send("GET /hello.txt HTTP/1.0\r\n\r\n");
    std::string line;
    ASSERT_TRUE(browser->readLine(line));
    EXPECT_EQ(line, "HTTP/1.0 200 OK");

    for (const char* opening : {"DVLP", "dvlp"}) {
        SCOPED_TRACE(opening);
        auto protocol = connect();
        protocol->sendLine(opening);
        Lines greeting = protocol->readReply();
        ASSERT_FALSE(greeting.empty());
        EXPECT_EQ(greeting.back(), "OK connected");
        protocol->sendLine("quit");
        protocol->readReply();
    }

    auto secure = connect();
    secure->sendLine("DVLPS");
    ASSERT_TRUE(secure->readLine(line));
    EXPECT_EQ(line, "SSL: internal");
    TlsClient tls(secure->descriptor(), dir / "cert.pem");
    ASSERT_TRUE(tls.handshake());
    Lines greeting = tls.readReply();
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting.back(), "OK connected");
    tls.send("quit\n");
    EXPECT_EQ(tls.readReply(), Lines{"OK "});
}

// A handshake that starts and stalls, and a finished handshake with no
// request after it: both end once the first-bytes wait is over.
TEST_F(HttpsOnThePort, StalledHandshakeAndSilentTlsPeerAreBounded) {
    const milliseconds wait(300);
    Dravnel::setFirstBytesWait(wait);
    {
        auto begin = Clock::now();
        auto client = connect();
        client->send(std::string("\x16\x03\x01\x02\x00\x01", 6));
        EXPECT_TRUE(client->waitClosed(5000));
        EXPECT_GE(Clock::now() - begin, wait - milliseconds(20));
    }
    {
        auto client = connect();
        TlsClient tls(client->descriptor(), dir / "cert.pem");
        ASSERT_TRUE(tls.handshake());
        auto begin = Clock::now();
        std::string line;
        EXPECT_FALSE(tls.readLine(line)) << line;
        EXPECT_GE(Clock::now() - begin, wait / 2);
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
    }
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Dravnel::liveConnectionThreads() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(Dravnel::liveConnectionThreads(), 0);
}

TEST_F(HttpsOnThePort, TlsIsRefusedWhenSslIsOff) {
    config->item(config->itemIndex("SSL")).activeValue = Boolean(false);
    auto client = connect();
    TlsClient tls(client->descriptor(), dir / "cert.pem");
    EXPECT_FALSE(tls.handshake());
    EXPECT_TRUE(client->waitClosed(5000));
}

TEST(PasswordTransportTest, LoopbackIsTheWhole127Network) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},   {"127.0.0.2", true}, {"127.255.255.254", true},
        {"128.0.0.1", false},  {"10.0.0.1", false}, {"192.168.1.127", false},
        {"unknown", false},    {"", false},         {"127.0.0", false},
        {"127.0.0.1x", false},
    };
    for (const auto& [peer, loopback] : cases)
        EXPECT_EQ(PasswordTransport::isLoopback(peer), loopback) << peer;
}

// The editor's form in plain text: refused with a link to HTTPS from a peer
// that is not on this machine, unless the administrator allows it; from
// loopback and over TLS it reaches the editor. The remote peer is the far
// end of a socket pair: it has no IPv4 address, so it is not loopback, just
// as a peer on another machine.
TEST_F(HttpsOnThePort, PasswordFormsInPlainTextOnlyFromThisMachine) {
    const std::string form = "password=wrong&portNo=12411";
    const std::string post =
        "POST /config/general.html HTTP/1.0\r\nHost: burner.example\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form;
    auto remote = [&] {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        startThread(std::make_unique<Socket>(pair[0]));
        std::string all;
        EXPECT_EQ(write(pair[1], post.data(), post.size()), static_cast<ssize_t>(post.size()));
        char block[4096];
        ssize_t n;
        while ((n = read(pair[1], block, sizeof block)) > 0)
            all.append(block, static_cast<size_t>(n));
        close(pair[1]);
        return all;
    };
    const std::string port = std::to_string(config->getActiveInt("portNo"));
    const std::string refused = remote();
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("href=\"https://burner.example:" + port + "/config/general.html\""),
              std::string::npos)
        << refused;

    auto loopback = connect();
    loopback->send(post);
    std::string line;
    ASSERT_TRUE(loopback->readLine(line));
    EXPECT_EQ(line.find("403"), std::string::npos) << line;

    Lines overTlsAnswer = overTls(post);
    ASSERT_FALSE(overTlsAnswer.empty());
    EXPECT_EQ(overTlsAnswer.front().find("403"), std::string::npos) << overTlsAnswer.front();

    config->item(config->itemIndex("allowPasswordsOverHTTP")).activeValue = Boolean(true);
    const std::string allowed = remote();
    EXPECT_EQ(allowed.find("403"), std::string::npos) << allowed.substr(0, 200);
}

}  // namespace
