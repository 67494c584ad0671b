// One HTTP/1.0 answer (HTTP/1.1 when it keeps the connection): status, the
// header lines, a body and optionally a file sent after it. The prepared answers (redirect, not
// found, not implemented) carry a small HTML error page.
#pragma once

#include <ctime>
#include <string>

#include "foundation/UniqueFd.h"

class HTTPRequest;
class PrintWriter;
class Socket;

class HTTPResponse {
public:
    // What send() collects before it writes.
    static constexpr size_t kSendChunk = 65536;

    // 200 "OK", empty lines and body, "application/octet-stream", no file.
    HTTPResponse();
    HTTPResponse(HTTPResponse&&) = default;
    HTTPResponse& operator=(HTTPResponse&&) = default;

    static HTTPResponse redirect(const std::string& target);
    static HTTPResponse notFound();
    static HTTPResponse notImplemented();

    // Known codes (200, 301, 304, 404, 501) get their text; another code
    // keeps the text set before.
    void setStatus(int code);
    void setLocation(const std::string& target);
    void setBody(const std::string& text, const std::string& contentType);
    // The file as the content. A file not modified after `ifModifiedSince`
    // gives 304 with no content and no file opened. Throws Exception
    // "Cannot open " and the path.
    void setFile(const std::string& path, time_t ifModifiedSince);

    // Answers as HTTP/1.1 and keeps the connection for up to `requests`
    // more requests, each to arrive within `idleSeconds`; without this the
    // answer is HTTP/1.0 and closes the connection.
    void keepAlive(int idleSeconds, int requests);

    // The status line and the header lines, each ending in CR LF, then the
    // empty line.
    std::string header() const;
    void sendHeader(PrintWriter& writer);
    // Header, body, then the file's bytes (as many as its Content-Length);
    // counts bytesSent.
    void send(PrintWriter& writer);

    // The content type by the end of a path (the MIME table for the rest).
    static std::string contentType(const std::string& path);
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static std::string httpDate(time_t when);

    int status = 200;
    std::string statusText = "OK";
    std::string locationLine;
    std::string lengthLine;
    std::string typeLine;
    std::string body;
    UniqueFd file;
    long long fileSize = 0;
    long long bytesSent = 0;
    std::string modifiedLine;
    // Empty for an answer that closes the connection.
    std::string keepAliveLine;
    // Further header lines, each ending in CR LF (cookies, disposition).
    std::string extraLines;

private:
    static HTTPResponse errorAnswer(int code);
};

// The access line of an answer, at level 1: peer, local time, request line,
// status and bytes sent.
void accessLog(Socket& socket, const HTTPRequest& request, const HTTPResponse& response);
