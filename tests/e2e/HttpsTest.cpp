// HTTPS on the running daemon's port with its own certificate, and the
// status port sending a TLS browser on to https://.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/DaemonHarness.h"
#include "support/TlsClient.h"

using namespace testsupport;

namespace {

// Each test talks TLS to a daemon whose configuration names a self-signed certificate. SetUp()
// makes the PEM files first, since start() writes the path of one into the configuration and
// exchange() hands the other to the client. A test calls start() itself, so it can add settings,
// and then checks the lines that exchange() returns.
class Https : public ::testing::Test {
protected:
    void SetUp() override {
        if (opensslProgram().empty())
            GTEST_SKIP() << "openssl command not found";
        ASSERT_EQ(makeSelfSignedPem(daemon.path("server.pem"), daemon.path("cert.pem")), "");
        daemon.useShippedPages();
    }
    // TearDown() runs after a skipped SetUp() as well, when no daemon was started, hence the
    // check.
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }
    void start(const std::string& extraConfig = "") {
        daemon.writeConfig("logLevel = 4\nsslCertificateFile = " + daemon.path("server.pem") +
                           "\n" + extraConfig);
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }
    // The lines of the answer to `request` over TLS on `port`.
    std::vector<std::string> exchange(int port, const std::string& request) {
        std::vector<std::string> lines;
        // A refused connection is tried again every 50 ms, at most 100 times, so about 5 seconds
        // in all. The first connection that opens is the only one used.
        for (int attempt = 0; attempt < 100; ++attempt) {
            TcpClient tcp(port);
            if (!tcp.connected()) {
                usleep(50000);
                continue;
            }
            TlsClient tls(tcp.descriptor(), daemon.path("cert.pem"));
            // An ASSERT_ macro needs a function returning void, so a failed handshake is only
            // recorded here.
            EXPECT_TRUE(tls.handshake());
            tls.send(request);
            std::string line;
            // The lines keep their "\r", which is why the expected texts end in one.
            while (tls.readLine(line))
                lines.push_back(line);
            break;
        }
        return lines;
    }
    DaemonHarness daemon;
};

TEST_F(Https, StatusPageOverTls) {
    start();
    auto lines = exchange(daemon.port, "GET /status.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "HTTP/1.0 200 OK\r");
    bool page = false;
    for (const auto& line : lines)
        page = page || line.find("</html>") != std::string::npos;
    EXPECT_TRUE(page);
}

TEST_F(Https, StatusPortKeepsTheScheme) {
    const int statusPort = freePort();
    start("statusPortNo = " + std::to_string(statusPort) + "\n");
    auto lines = exchange(statusPort, "GET / HTTP/1.0\r\nHost: box\r\n\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "HTTP/1.0 301 Moved Permanently\r");
    // The host comes from the request's Host header, the port from the daemon's main port and not
    // the status port asked.
    const std::string wanted =
        "Location: https://box:" + std::to_string(daemon.port) + "/status.html\r";
    EXPECT_NE(std::find(lines.begin(), lines.end(), wanted), lines.end())
        << ::testing::PrintToString(lines);
}

}  // namespace
