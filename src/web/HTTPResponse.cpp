/*
 * Builds an answer as a set of finished header lines plus a body string or an open file. Each
 * header line holds its own CR LF and is empty when it is not to be sent, so header() merely joins
 * them. Status, body or file come first, then keepAlive if the connection stays open, then send,
 * or sendHeader for the header alone. accessLog belongs after sending, since send is what sets the
 * byte count it writes.
 */
#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/Socket.h"
#include "foundation/Version.h"
#include "web/HTTPRequest.h"

namespace {

const char* knownText(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 304:
            return "Not Modified";
        case 404:
            return "Not Found";
        case 501:
            return "Not Implemented";
        default:
            return nullptr;
    }
}

}  // namespace

HTTPResponse::HTTPResponse() {
    typeLine = "Content-Type: application/octet-stream\r\n";
}

void HTTPResponse::setStatus(int code) {
    status = code;
    // A code without a known text changes the number but keeps the earlier text.
    if (const char* text = knownText(code))
        statusText = text;
}

void HTTPResponse::setLocation(const std::string& target) {
    locationLine = "Location: " + target + "\r\n";
}

void HTTPResponse::setBody(const std::string& text, const std::string& contentType) {
    body = text;
    // Body and length are set together; changing the body alone would make the browser read too
    // few or too many bytes.
    lengthLine = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    typeLine = "Content-Type: " + contentType + "\r\n";
}

HTTPResponse HTTPResponse::errorAnswer(int code) {
    HTTPResponse response;
    response.setStatus(code);
    response.setBody("<html>\n<head><title>" + response.statusText + "</title></head>\n" +
                         "<body><h1>Error " + std::to_string(code) + ": " + response.statusText +
                         "</h1></body>\n</html>\n",
                     "text/html");
    return response;
}

HTTPResponse HTTPResponse::redirect(const std::string& target) {
    // The error page serves as the body, for a browser that does not follow the Location line by
    // itself.
    HTTPResponse response = errorAnswer(301);
    response.setLocation(target);
    return response;
}

HTTPResponse HTTPResponse::notFound() {
    return errorAnswer(404);
}

HTTPResponse HTTPResponse::notImplemented() {
    return errorAnswer(501);
}

std::string HTTPResponse::contentType(const std::string& path) {
    static const struct {
        const char* tail;
        const char* type;
    } kFixed[] = {{".html", "text/html"},
                  {".css", "text/css"},
                  {".jar", "application/x-jar"},
                  {".jnlp", "application/x-java-jnlp-file"},
                  {".properties", "text/plain"}};
    // These endings are matched first, so the configuration is not asked about them.
    for (const auto& fixed : kFixed)
        if (path.ends_with(fixed.tail))
            return fixed.type;
    // Only a dot in the file name names a type; one in a directory does not.
    const size_t slash = path.rfind('/');
    // The search starts at the last slash: "conf.d/readme" has no dot from there on and is plain
    // text, while "a/b.png" goes to the configured types.
    if (path.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos)
        return "text/plain";
    return Config::current()->mimeType(path.c_str());
}

std::string HTTPResponse::httpDate(time_t when) {
    struct tm gmt;
    gmtime_r(&when, &gmt);
    // The names come from fixed tables because HTTP dates are English whatever the locale. tm_wday
    // counts from Sunday as 0, tm_mon from January as 0 and tm_year from 1900; time 0 gives "Thu,
    // 01 Jan 1970 00:00:00 GMT".
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[gmt.tm_wday],
             gmt.tm_mday, kMonths[gmt.tm_mon], gmt.tm_year + 1900, gmt.tm_hour, gmt.tm_min,
             gmt.tm_sec);
    return text;
}

void HTTPResponse::setFile(const std::string& path, time_t ifModifiedSince) {
    // Opened first, so one fstat serves the date check and the length; a
    // file that cannot be opened is still looked at for the date. Without
    // blocking, so a FIFO cannot hold the connection.
    UniqueFd opened(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // This local hides the member of the same name; the 304 below reaches the member through
    // setStatus.
    struct stat status;
    const bool known =
        opened.valid() ? fstat(opened.get(), &status) == 0 : stat(path.c_str(), &status) == 0;
    // File times are compared in whole seconds, and an equal one counts as unchanged. Without a
    // date from the browser ifModifiedSince is 0, so a file changed after 1970 is sent. The 304
    // goes out without length, type and body, and the descriptor closes on return.
    if (known && status.st_mtime <= ifModifiedSince) {
        setStatus(304);
        lengthLine.clear();
        typeLine.clear();
        body.clear();
        return;
    }
    // A directory opens for reading but cannot be read: no file to send.
    if (!opened.valid() || !known || !S_ISREG(status.st_mode))
        throw new Exception(String::tmp.append("Cannot open ")->append(path));
    // The response now owns the descriptor and keeps it open until the file is sent. The size
    // taken here is both the length announced and the most that send reads, even if the file grows
    // meanwhile.
    file = std::move(opened);
    fileSize = static_cast<long long>(status.st_size);
    lengthLine = "Content-Length: " + std::to_string(fileSize) + "\r\n";
    typeLine = "Content-Type: " + contentType(path) + "\r\n";
    modifiedLine = "Last-Modified: " + httpDate(status.st_mtime) + "\r\n";
}

void HTTPResponse::keepAlive(int idleSeconds, int requests) {
    // Filling this line also switches header() to HTTP/1.1; an answer that never gets here goes
    // out as HTTP/1.0 with "Connection: close".
    keepAliveLine = "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(idleSeconds) +
                    ", max=" + std::to_string(requests) + "\r\n";
    // The browser finds the end of every answer by its length, also of one
    // without a body (a 304 has none by definition).
    if (lengthLine.empty() && status != 304)
        lengthLine = "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

std::string HTTPResponse::header() const {
    const bool kept = !keepAliveLine.empty();
    // Unset lines are empty and vanish in the join. The last CR LF is the empty line that ends the
    // header, so extraLines has to end with a CR LF of its own.
    return (kept ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " " + statusText + "\r\n" +
           locationLine + "Server: " + version::kName + "/" + version::kNumber + "\r\n" +
           (kept ? keepAliveLine : "Connection: close\r\n") + lengthLine + typeLine + modifiedLine +
           extraLines + "\r\n";
}

void HTTPResponse::sendHeader(PrintWriter& writer) {
    // bytesSent is left alone, as it counts body and file bytes and not the header.
    const std::string text = header();
    writer.write(text.data(), 0, static_cast<int>(text.size()));
}

void HTTPResponse::send(PrintWriter& writer) {
    // Header, body and file leave in as few writes as possible: small
    // separate writes wait for the peer's acknowledgements. The file is
    // read in pieces of kSendChunk, as many bytes as Content-Length said.
    std::string out = header();
    out += body;
    bytesSent = static_cast<long long>(body.size());
    for (long long left = file.valid() ? fileSize : 0; left > 0;) {
        const size_t at = out.size();
        const size_t wanted = static_cast<size_t>(std::min<long long>(left, kSendChunk));
        // Grown by the wanted size so that read can write straight into the string, then cut back
        // to what came. A short read is no error: the loop asks for the rest.
        out.resize(at + wanted);
        ssize_t n;
        do {
            n = read(file.get(), out.data() + at, wanted);
        } while (n < 0 && errno == EINTR);
        out.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        // A read error or an early end of the file stops the loop; the bytes gathered so far still
        // go out below, and bytesSent counts only what was read.
        if (n <= 0)
            break;
        bytesSent += n;
        left -= n;
        // The first write holds header, body and the first piece together, so it may be larger
        // than kSendChunk.
        if (out.size() >= kSendChunk) {
            writer.write(out.data(), 0, static_cast<int>(out.size()));
            out.clear();
        }
    }
    if (!out.empty())
        writer.write(out.data(), 0, static_cast<int>(out.size()));
}

void accessLog(Socket& socket, const HTTPRequest& request, const HTTPResponse& response) {
    time_t now = time(nullptr);
    struct tm local;
    // The reentrant form fills the caller's struct instead of one shared by all threads. The
    // stamp, such as "2024-01-31 08:05:09", takes 19 characters and its terminator.
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    Log::instance().logf(1, "%s - - [%s] \"%s %s %s\" %d %lld", socket.getPeerName().cstr(), stamp,
                         request.method.c_str(), request.uri.c_str(), request.protocol.c_str(),
                         response.status, response.bytesSent);
}
