// Connections of the web server: an HTTP/1.1 browser's connection stays for
// its next requests, within a bounded count and idle time; an HTTP/1.0
// request is answered as ever and closes it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "WebTesting.h"
#include "foundation/Socket.h"
#include "support/TestSupport.h"
#include "web/HTTPServer.h"
#include "web/RequestTokenizer.h"

using namespace testsupport;

namespace {

// Each test sends a batch of requests through one connection, lets HTTPServer::run serve it in the
// same thread, and splits the bytes that come back into answers. The number of answers shows where
// the server closed the connection, and their headers show what it promised before. The files to
// serve lie in a temporary directory set as HttpDir. The limits for kept connections are static,
// so they are put back after each test.
class KeptConnections : public ::testing::Test {
protected:
    void SetUp() override {
        settings.text("HttpDir", dir.path());
        writeFile(dir / "a.txt", "aaa");
        writeFile(dir / "b.txt", "bbbb");
        writeFile(dir / "page.html", "<html><body><i18n>Name</i18n></body></html>");
        writeFile(dir / "head", "<head>");
        writeFile(dir / "header", "<body>");
        writeFile(dir / "footer", "</body>");
    }
    void TearDown() override {
        HTTPServer::setKeepAliveLimits(HTTPServer::kKeepAliveRequests,
                                       std::chrono::seconds(HTTPServer::kKeepAliveSeconds));
    }

    // The answers to `requests`, sent at once; the peer stops sending after
    // them unless `stayOpen`.
    std::vector<std::string> exchange(const std::string& requests, bool stayOpen = false) {
        webtest::Peer peer(requests, false);
        // After the half close the server reads the end of input behind the last request and need
        // not wait out the idle time.
        if (!stayOpen)
            shutdown(peer.theirs.get(), SHUT_WR);
        {
            // This block ends the socket before the answers are collected below.
            Socket socket(peer.ours);
            socket.setCloseWait(std::chrono::milliseconds(0));
            RequestTokenizer tokenizer(*socket.getReader());
            // The first token, the method, is read here and handed to run, which goes on from the
            // token after it.
            EXPECT_EQ(tokenizer.next(), RequestTokenizer::kWord);
            HTTPServer::run(socket, tokenizer, tokenizer.getToken());
        }
        // Split at each status line.
        const std::string all = peer.received();
        std::vector<std::string> answers;
        // Searching from at + 1 skips the status line just found. Bodies must not contain
        // "HTTP/1.", or they would be split as well; no output gives no answers.
        for (size_t at = 0; at < all.size();) {
            size_t next = all.find("HTTP/1.", at + 1);
            if (next == std::string::npos)
                next = all.size();
            answers.push_back(all.substr(at, next - at));
            at = next;
        }
        return answers;
    }

    // Extra headers must each bring their own line end, because the blank line that closes the
    // request follows at once.
    static std::string get(const std::string& path, const std::string& protocol,
                           const std::string& headers = "") {
        return "GET " + path + " " + protocol + "\r\nHost: localhost\r\n" + headers + "\r\n";
    }

    TempDir dir;
    webtest::Settings settings;
};

TEST_F(KeptConnections, TwoRequestsOnOneConnection) {
    const auto answers = exchange(get("/a.txt", "HTTP/1.1") + get("/page.html", "HTTP/1.1") +
                                  get("/missing.txt", "HTTP/1.1"));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 200 OK\r\n")) << answers[0];
    EXPECT_NE(answers[0].find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=99\r\n"),
              std::string::npos)
        << answers[0];
    EXPECT_NE(answers[0].find("\r\nContent-Length: 3\r\n"), std::string::npos);
    EXPECT_TRUE(answers[0].ends_with("\r\n\r\naaa"));
    EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 200 OK\r\n")) << answers[1];
    EXPECT_NE(answers[1].find("max=98"), std::string::npos);
    // The 4 skips the blank line. The length is checked against the body as sent, which differs
    // from the file because the i18n element is replaced by its text.
    const size_t bodyAt = answers[1].find("\r\n\r\n") + 4;
    EXPECT_NE(
        answers[1].find("Content-Length: " + std::to_string(answers[1].size() - bodyAt) + "\r\n"),
        std::string::npos)
        << answers[1];
    EXPECT_NE(answers[1].find("<body>Name</body>", bodyAt), std::string::npos) << answers[1];
    // An error answer keeps the connection as well.
    EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 404 ")) << answers[2];
    EXPECT_NE(answers[2].find("Connection: keep-alive"), std::string::npos);
}

TEST_F(KeptConnections, TheCountOfRequestsIsBounded) {
    HTTPServer::setKeepAliveLimits(3, std::chrono::seconds(2));
    std::string requests;
    for (int i = 0; i < 5; ++i)
        requests += get("/b.txt", "HTTP/1.1");
    const auto answers = exchange(requests);
    // Five requests are sent but the limit is 3: max counts what is left, 2 and then 1, and the
    // last two requests get no answer.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_NE(answers[0].find("Keep-Alive: timeout=2, max=2\r\n"), std::string::npos);
    EXPECT_NE(answers[1].find("Keep-Alive: timeout=2, max=1\r\n"), std::string::npos);
    // The last one closes, as every answer did before connections were kept.
    EXPECT_TRUE(answers[2].starts_with("HTTP/1.0 200 OK\r\n")) << answers[2];
    EXPECT_NE(answers[2].find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(answers[2].ends_with("\r\n\r\nbbbb"));
}

TEST_F(KeptConnections, RequestsThatDoNotAskForItAreClosed) {
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"HTTP/1.0", get("/a.txt", "HTTP/1.0")},
        {"HTTP/1.0 asking to keep", get("/a.txt", "HTTP/1.0", "Connection: keep-alive\r\n")},
        {"HTTP/1.1 with close", get("/a.txt", "HTTP/1.1", "Connection: close\r\n")},
        {"a body", "GET /a.txt HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second request would be served on a kept connection, so a single answer proves that
        // the first closed it.
        const auto answers = exchange(c.request + get("/b.txt", "HTTP/1.1"));
        ASSERT_EQ(answers.size(), 1u);
        const std::string& a = answers[0];
        EXPECT_TRUE(a.starts_with("HTTP/1.0 200 OK\r\nServer: ")) << a;
        EXPECT_NE(a.find("\r\nConnection: close\r\nContent-Length: 3\r\n"), std::string::npos) << a;
        EXPECT_EQ(a.find("Keep-Alive"), std::string::npos);
        EXPECT_TRUE(a.ends_with("\r\n\r\naaa"));
    }
}

TEST_F(KeptConnections, AnIdleConnectionEndsAfterTheIdleTime) {
    // The peer stays open, so the idle time alone can end the exchange. The header gives whole
    // seconds, and 50 milliseconds appear there as 1.
    HTTPServer::setKeepAliveLimits(100, std::chrono::milliseconds(50));
    const auto answers = exchange(get("/a.txt", "HTTP/1.1"), true);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("Keep-Alive: timeout=1, max=99"), std::string::npos) << answers[0];
}

}  // namespace
