// Connections to the running daemon as clients and browsers meet them: how
// the first bytes choose the conversation, TLS, the command frame on the
// wire, the connection limit, and the signals while clients are connected.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/TlsClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

class Connection : public ::testing::Test {
protected:
    // Starts the daemon with `extraConfig` and waits until it listens.
    void startDaemon(const std::string& extraConfig = "") {
        daemon.writeConfig("logLevel = 4\n" + extraConfig);
        daemon.start();
        if (daemon.logToStdout) {
            ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        }
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }

    // A protocol client that announced itself and was greeted.
    std::unique_ptr<TcpClient> greetedClient(const std::string& keyword = "DVLP") {
        auto client = std::make_unique<TcpClient>(daemon.port);
        client->sendLine(keyword);
        Lines greeting = client->readReply();
        EXPECT_FALSE(greeting.empty());
        if (!greeting.empty()) {
            EXPECT_EQ(greeting.back(), "OK connected");
        }
        return client;
    }

    static void expectGreeting(const Lines& lines) {
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "INFO Dravnel Elite 2.6.92n");
        EXPECT_EQ(lines.back(), "OK connected");
        bool welcomed = false;
        for (const std::string& line : lines)
            welcomed = welcomed || line == "INFO Welcome to Dravnel.";
        EXPECT_TRUE(welcomed) << "the greeting file is sent";
    }

    DaemonHarness daemon;
};

// The one test that waits the daemon's real ten seconds; the connection
// thread's own tests shorten the wait.
TEST_F(Connection, SilentClientIsGreetedAfterTenSeconds) {
    startDaemon();
    // The accept loop runs once start-up (the reload) is done: a first
    // client that speaks shows it.
    {
        TcpClient first(daemon.port);
        first.sendLine("DVLP");
        expectGreeting(first.readReply(60000));
    }
    TcpClient client(daemon.port);
    auto start = std::chrono::steady_clock::now();
    Lines greeting = client.readReply(20000);
    auto waited = std::chrono::steady_clock::now() - start;
    expectGreeting(greeting);
    // The daemon's wait starts after the connect measured here, so the
    // greeting never comes before ten seconds; it comes right after them
    // (the rest allows for a loaded machine and the sanitizer builds).
    EXPECT_GE(waited, std::chrono::milliseconds(10000));
    EXPECT_LE(waited, std::chrono::milliseconds(13000));
    client.sendLine("noop");
    EXPECT_EQ(client.readReply(), Lines{"OK "});
}

TEST_F(Connection, ProtocolKeywordInAnyCase) {
    startDaemon();
    for (const char* keyword : {"dvlp", "DVLP", "Dvlp extra words"}) {
        TcpClient client(daemon.port);
        client.sendLine(keyword);
        expectGreeting(client.readReply());
        client.sendLine("quit");
        EXPECT_EQ(client.readReply(), Lines{"OK "}) << keyword;
        EXPECT_TRUE(client.waitClosed()) << keyword;
    }
}

TEST_F(Connection, TlsRequestWithTlsOffContinuesInPlainText) {
    startDaemon("SSL = off\n");
    TcpClient client(daemon.port);
    client.sendLine("dvlps");
    std::string line;
    ASSERT_TRUE(client.readLine(line));
    EXPECT_EQ(line, "SSL: not available");
    expectGreeting(client.readReply());
    client.sendLine("noop");
    EXPECT_EQ(client.readReply(), Lines{"OK "});
}

TEST_F(Connection, TlsWithTheCertificateBesideTheConfiguration) {
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl command not found";
    ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/ssl.pem", daemon.path("cert.pem")), "");
    startDaemon();
    TcpClient client(daemon.port);
    client.sendLine("DVLPS");
    std::string line;
    ASSERT_TRUE(client.readLine(line));
    EXPECT_EQ(line, "SSL: JRE");

    TlsClient tls(client.descriptor(), daemon.path("cert.pem"));
    ASSERT_TRUE(tls.handshake());
    expectGreeting(tls.readReply());
    tls.send("noop\n");
    EXPECT_EQ(tls.readReply(), Lines{"OK "});
    EXPECT_TRUE(daemon.waitForOutput("JRE SSL_accept OK"));
    tls.send("quit\n");
    EXPECT_EQ(tls.readReply(), Lines{"OK "});
    EXPECT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
}

TEST_F(Connection, TlsWithTheDaemonsOwnCertificate) {
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl command not found";
    // Without any certificate the TLS connection fails and is logged; the
    // daemon goes on serving.
    startDaemon();
    {
        TcpClient client(daemon.port);
        client.sendLine("DVLPS");
        std::string line;
        ASSERT_TRUE(client.readLine(line));
        EXPECT_EQ(line, "SSL: internal");
        TlsClient tls(client.descriptor(), daemon.path("none.pem"));
        EXPECT_FALSE(tls.handshake());
        EXPECT_TRUE(daemon.waitForOutput("Exception: cannot read certificate file " +
                                         daemon.configDir + "/Dravnel.pem"))
            << daemon.output();
    }
    greetedClient();

    // With the daemon's own file at its default place the handshake succeeds.
    ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/Dravnel.pem", daemon.path("cert.pem")), "");
    TcpClient client(daemon.port);
    client.sendLine("DVLPS");
    std::string line;
    ASSERT_TRUE(client.readLine(line));
    EXPECT_EQ(line, "SSL: internal");
    TlsClient tls(client.descriptor(), daemon.path("cert.pem"));
    ASSERT_TRUE(tls.handshake());
    expectGreeting(tls.readReply());
    tls.send("quit\n");
    EXPECT_EQ(tls.readReply(), Lines{"OK "});
}

TEST_F(Connection, OtherFirstWordsGetNotImplemented) {
    startDaemon();
    const std::string body =
        "<html>\n<head><title>Not Implemented</title></head>\n"
        "<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n";
    const std::string answer =
        "HTTP/1.0 501 Not Implemented\r\nServer: Dravnel/2.6.92n\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nContent-Type: text/html\r\n\r\n" + body;
    // GET, HEAD and POST are served by the web server (tests/e2e/WebTest.cpp).
    for (const char* request : {"FOO / HTTP/1.0\r\n\r\n", "DVLPX\n"}) {
        TcpClient client(daemon.port);
        client.send(request);
        std::string received, line;
        while (client.readLine(line))
            received += line + "\n";
        // readLine drops the carriage returns; compare without them.
        std::string expected;
        for (char c : answer)
            if (c != '\r')
                expected += c;
        EXPECT_EQ(received, expected) << request;
    }
    EXPECT_TRUE(daemon.waitForOutput("\"FOO  \" 501 " + std::to_string(body.size())));
}

TEST_F(Connection, ControlCharacterEndsTheConnection) {
    startDaemon();
    auto client = greetedClient();
    client->sendLine("noop\tnow");
    EXPECT_EQ(client->readReply(), Lines{"ERR command contains control-characters"});
    EXPECT_TRUE(client->waitClosed());
}

TEST_F(Connection, LongLineIsAnsweredAsTwoCommands) {
    startDaemon();
    auto client = greetedClient();
    client->sendLine(std::string(2000, 'x'));
    EXPECT_EQ(client->readReply(), Lines{"ERR unknown command"});
    EXPECT_EQ(client->readReply(), Lines{"ERR unknown command"});
    client->sendLine("noop");
    EXPECT_EQ(client->readReply(), Lines{"OK "});
}

TEST_F(Connection, ThirdClientIsRefusedAtTheLimit) {
    startDaemon("maxOpenConnections = 2\n");
    auto first = greetedClient();
    auto second = greetedClient();
    TcpClient third(daemon.port);
    third.sendLine("DVLP");
    Lines refused = third.readReply();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), "INFO Dravnel Elite 2.6.92n");
    EXPECT_EQ(refused.back(), "ERR 2 users (the maximum) are already connected");
    EXPECT_TRUE(third.waitClosed());
    // Once one leaves, a new client is welcome again.
    first->sendLine("quit");
    EXPECT_EQ(first->readReply(), Lines{"OK "});
    EXPECT_TRUE(first->waitClosed());
    greetedClient();
}

TEST_F(Connection, SigtermEndsTheDaemonWhileClientsAreConnected) {
    startDaemon();
    auto first = greetedClient();
    auto second = greetedClient();
    TcpClient undecided(daemon.port);  // still inside its first ten seconds
    // A session inside TLS holds the library's per-thread state as the
    // daemon ends.
    std::unique_ptr<TcpClient> tlsPlain;
    std::unique_ptr<TlsClient> tls;
    if (!opensslProgram().empty()) {
        ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/Dravnel.pem", daemon.path("cert.pem")),
                  "");
        tlsPlain = std::make_unique<TcpClient>(daemon.port);
        tlsPlain->sendLine("DVLPS");
        std::string line;
        ASSERT_TRUE(tlsPlain->readLine(line));
        tls = std::make_unique<TlsClient>(tlsPlain->descriptor(), daemon.path("cert.pem"));
        ASSERT_TRUE(tls->handshake());
        expectGreeting(tls->readReply());
    }
    // A client whose commands are still being answered and logged.
    std::string many;
    for (int i = 0; i < 3000; ++i)
        many += "noop\n";
    second->send(many);
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
    EXPECT_NE(daemon.output().find("sigTermHandler: preparing for termination"), std::string::npos);
    EXPECT_TRUE(first->waitClosed());
}

TEST_F(Connection, SighupReopensTheLogFile) {
    daemon.logToStdout = false;
    startDaemon();
    const std::string log = daemon.logDir + "/log";
    auto logHas = [&](const std::string& path, const std::string& needle) {
        for (int i = 0; i < 250; ++i) {
            if (fileExists(path) && readFile(path).find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(logHas(log, "uid = "));
    auto client = greetedClient();
    ASSERT_EQ(std::rename(log.c_str(), (log + ".old").c_str()), 0);

    daemon.signal(SIGHUP);
    EXPECT_TRUE(logHas(log, "sigHupHandler: reopening the log file"));
    // The connected client is not disturbed, and new lines go to the new file.
    client->sendLine("noop");
    EXPECT_EQ(client->readReply(), Lines{"OK "});
    greetedClient();
    EXPECT_TRUE(logHas(log, "Connection 2 accepted"));
    const std::string old = readFile(log + ".old");
    EXPECT_NE(old.find("Connection 1 accepted"), std::string::npos);
    EXPECT_EQ(old.find("Connection 2 accepted"), std::string::npos);
}

}  // namespace
