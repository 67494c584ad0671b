// Parsing of HTTP requests: the request line, headers, languages, dates and
// the bounds on the header lines.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "WebTesting.h"
#include "support/ExceptionCapture.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"

using testsupport::thrownMessage;
using webtest::parse;

namespace {

// A row with an error leaves the last three fields empty, and the loop goes on before it reads
// them. The refused requests each break off or go wrong at a different point, and the message
// names what was expected there.
TEST(HTTPRequest, ParsesOrRefusesRequestLines) {
    const struct {
        std::string bytes;
        std::string error;  // empty: parses
        std::string method, uri, protocol;
    } cases[] = {
        {"GET /index.html HTTP/1.0\r\n\r\n", "", "GET", "/index.html", "HTTP/1.0"},
        {"GET /a:b HTTP/1.0\r\n\r\n", "", "GET", "/a:b", "HTTP/1.0"},
        {"GET /a:b:c HTTP/1.1\n\n", "", "GET", "/a:b:c", "HTTP/1.1"},
        {"head / HTTP/1.0\r\n\r\n", "", "head", "/", "HTTP/1.0"},
        {"FOO / HTTP/1.0\r\n\r\n", "", "FOO", "", ""},  // stops after the word
        {"GET /a,b HTTP/1.0\r\n\r\n", "EOL expected", "", "", ""},
        {"GET /\r\n\r\n", "protocol expected", "", "", ""},
        {"GET /a: HTTP/1.0\r\n", "protocol expected", "", "", ""},
        {"GET\r\n", "URI expected", "", "", ""},
        {"\r\n", "method expected", "", "", ""},
        {"GET / HTTP/1.0\r\nHost x\r\n\r\n", ": expected", "", "", ""},
        {"GET / HTTP/1.0\r\nContent-Length: 5x\r\n\r\n", "invalid integer <5x>", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::unique_ptr<HTTPRequest> request;
        // The request is assigned to a variable outside the lambda, so it outlives the call and
        // can be examined below.
        std::string error = thrownMessage([&] { request = parse(c.bytes); });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        // Has to be fatal: after an exception request is still null.
        ASSERT_EQ(error, "<no exception>");
        EXPECT_EQ(request->method, c.method);
        EXPECT_EQ(request->uri, c.uri);
        EXPECT_EQ(request->protocol, c.protocol);
    }
}

// Header names match in lower case, the port is cut off the host, and the unknown X-Other is
// passed over. Headers that were not sent leave 0 behind.
TEST(HTTPRequest, ReadsTheHeadersItUses) {
    auto request = parse(
        "POST /cgi-bin/x HTTP/1.0\r\nhost: box:8080\r\ncontent-length: 17\r\n"
        "X-Other: a b  c\r\n\r\nbody");
    EXPECT_EQ(request->host, "box");
    EXPECT_EQ(request->contentLength, 17);
    EXPECT_EQ(request->ifModifiedSince, 0);
    EXPECT_EQ(request->languages.count, 0);
}

// Turns each parsed language into text such as "de_DE/100", with the quality in percent, so that
// one comparison covers content and order.
std::vector<std::string> order(const std::string& header) {
    auto request = parse("GET / HTTP/1.0\r\nAccept-Language: " + header + "\r\n\r\n");
    std::vector<std::string> seen;
    for (int i = 0; i < request->languages.count; ++i) {
        const auto& e = request->languages.entries[i];
        seen.push_back(e.suffix() + "/" + std::to_string(e.quality));
    }
    return seen;
}

TEST(HTTPRequest, OrdersLanguagesByQuality) {
    using V = std::vector<std::string>;
    // A language without q counts as 100 and so moves ahead of the 80 and the 50.
    EXPECT_EQ(order("fr;q=0.5, de-DE, en;q=0.8"), (V{"de_DE/100", "en/80", "fr/50"}));
    // Languages of equal quality keep the order of the header: de stays before it. Upper and lower
    // case are normalised, EN_us becoming en_US.
    EXPECT_EQ(order("EN_us;q=0.75, de;q=1, it;q=1.0"), (V{"de/100", "it/100", "en_US/75"}));
    EXPECT_EQ(order("x, 1a, d3-CH, de-1x"), V{});  // no language in any of them
    EXPECT_EQ(order("de-CH, de;q=0.9, en;q=0.8"), (V{"de_CH/100", "de/90", "en/80"}));
    std::string many;
    // Makes 21 languages, "aa" to "ua", all of quality 100. As equal ones keep their order, the
    // twentieth, "ta", must be the last.
    for (char c = 'a'; c < 'a' + 21; ++c)
        many += std::string(many.empty() ? "" : ", ") + c + "a";
    V twenty = order(many);
    ASSERT_EQ(twenty.size(), 20u);
    EXPECT_EQ(twenty.back(), "ta/100");  // the 21st, "ua", is ignored
}

// The weekday may be missing. A result of 0 stands for no usable date, which covers a value that
// ends early as well as one before 1970, while a malformed number refuses the whole request.
TEST(HTTPRequest, ReadsIfModifiedSince) {
    const struct {
        std::string value;
        time_t expected;
        std::string error;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, ""},
        {"06 Nov 1994 08:49:37 GMT", 784111777, ""},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199, ""},
        {"Thu, 01 Foo 2024 00:00:00 GMT", 1733011200, ""},  // unknown month: December
        {"Sun, 06 Nov 1994", 0, ""},                        // ends early: ignored
        {"Wed, 31 Dec 1969 23:59:59 GMT", 0, ""},
        {"Sun, 06 Nov 1994 08:xx:37 GMT", 0, "invalid integer <xx>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::unique_ptr<HTTPRequest> request;
        std::string error = thrownMessage([&] {
            request = parse("GET / HTTP/1.0\r\nIf-Modified-Since: " + c.value + "\r\n\r\n");
        });
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error);
            continue;
        }
        ASSERT_EQ(error, "<no exception>");
        EXPECT_EQ(request->ifModifiedSince, c.expected);
    }
}

TEST(HTTPRequest, BoundsTheHeaderLines) {
    std::string many = "GET / HTTP/1.0\r\n";
    // With <= the loop writes one line more than the limit allows.
    for (int i = 0; i <= HTTPRequest::kMaxHeaderLines; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(thrownMessage([&] { parse(many + "\r\n"); }), "too many header lines");
    std::string longLine = "GET / HTTP/1.0\r\nX-Long:";
    // 1000 times 15 characters make a single line of over 15000, while the number of lines stays
    // small.
    for (int i = 0; i < 1000; ++i)
        longLine += " word-word-word";
    EXPECT_EQ(thrownMessage([&] { parse(longLine + "\r\n\r\n"); }), "header line too long");
}

// The request breaks off in the middle of a header line, so only the time limit can end the
// parsing.
TEST(HTTPRequest, PeerThatStopsSendingIsGivenUp) {
    // The limit is static and shared by all requests. It is set back before the checks, so later
    // tests get the usual time whatever the outcome here.
    HTTPRequest::setHeaderTime(std::chrono::milliseconds(200));
    webtest::Peer peer("GET / HTTP/1.0\r\nHost: a", false);
    Socket socket(peer.ours);
    socket.setCloseWait(std::chrono::milliseconds(0));
    auto start = std::chrono::steady_clock::now();
    std::string error = thrownMessage([&] { HTTPRequest request(*socket.getReader()); });
    auto waited = std::chrono::steady_clock::now() - start;
    HTTPRequest::setHeaderTime(HTTPRequest::kHeaderTime);
    EXPECT_EQ(error, "request not finished in time");
    // The lower bound sits a little under the 200 ms limit to allow for timer tolerance; the upper
    // one leaves ample room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
