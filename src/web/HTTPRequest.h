// One HTTP request as a browser sends it: the request line (the target kept
// exactly as sent, ":" included), the headers the server uses, the
// browser's languages and the If-Modified-Since date.
//
// A request must finish within a bound once its method word is read:
// kHeaderTime for the rest of the request line and the headers, at most
// kMaxHeaderLines header lines of at most kMaxHeaderLineBytes each.
// Otherwise parsing throws and the connection closes without an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "web/AcceptLanguage.h"

class RequestTokenizer;
class SocketReader;

class HTTPRequest {
public:
    static constexpr std::chrono::milliseconds kHeaderTime{30000};
    static constexpr int kMaxHeaderLines = 100;
    static constexpr int kMaxHeaderLineBytes = 8192;
    static constexpr int kMaxHeaderWords = 1000;

    // Parses one whole request. Throws Exception ("method expected", "URI
    // expected", "protocol expected", "EOL expected", ": expected", "invalid
    // integer <...>", or a bound's message). A first word other than GET,
    // HEAD or POST (any case) ends parsing; the rest of its line stays unread.
    explicit HTTPRequest(SocketReader& reader);
    // Goes on after the method word, already read by `tokenizer`.
    HTTPRequest(RequestTokenizer& tokenizer, const std::string& method);

    // Shortens the bound for tests.
    static void setHeaderTime(std::chrono::milliseconds time);
    static std::chrono::milliseconds headerTime() {
        return std::chrono::milliseconds(headerTimeMs.load());
    }

    // The If-Modified-Since value from the header's words (":" and "," are
    // words of their own): seconds since 1970 in UTC; 0 when the words end
    // early or the year is before 1970. Throws on a field that is no number.
    static time_t parseDate(const std::vector<std::string>& words);

    // GET, HEAD or POST in any case.
    static bool isHttpMethod(const std::string& word);

    // Whether the browser would keep the connection for another request:
    // an HTTP/1.1 request whose Connection header does not say "close".
    bool wantsKeepAlive() const;

    std::string method;
    std::string uri;
    std::string protocol;
    std::string host;
    AcceptLanguage languages;
    int contentLength = 0;
    // The Content-Length as a 64-bit number (an upload may pass 2 GB); -1
    // when the header is absent or no number.
    long long contentBytes = -1;
    // The Cookie header's words and the X-CSRF-Token header's value, as sent.
    std::string cookies;
    std::string csrfToken;
    time_t ifModifiedSince = 0;
    // The words of the Connection header, as sent.
    std::vector<std::string> connection;
    // How many more requests the connection takes after this one's answer;
    // 0: the answer closes it. Set by the server, which bounds it.
    int keepAliveLeft = 0;

private:
    void parseAfterMethod(RequestTokenizer& tokenizer);
    void parseHeaders(RequestTokenizer& tokenizer);

    static std::atomic<long> headerTimeMs;
};
