// HTTP answers: the header in order, the prepared answers, files with their
// types and dates, and 304.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <thread>

#include "WebTesting.h"
#include "foundation/PrintWriter.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"
#include "web/HTTPResponse.h"

using namespace testsupport;

namespace {

// Each test fills an HTTPResponse through a prepared answer, setStatus or setFile and compares the
// status, header and body with exact text. Where the bytes on the wire matter, send writes through
// a PrintWriter on one end of a webtest::Peer, that end is closed, and the peer hands back what
// arrived. setFile has to come before send, because it settles the status and the length that the
// header announces.
TEST(HTTPResponse, PreparedAnswersCarryTheErrorPage) {
    HTTPResponse moved = HTTPResponse::redirect("/doc/");
    EXPECT_EQ(moved.header(),
              "HTTP/1.0 301 Moved Permanently\r\nLocation: /doc/\r\nServer: Dravnel/2.6.92n\r\n"
              "Connection: close\r\nContent-Length: 112\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_EQ(moved.body,
              "<html>\n<head><title>Moved Permanently</title></head>\n"
              "<body><h1>Error 301: Moved Permanently</h1></body>\n</html>\n");
    EXPECT_EQ(HTTPResponse::notFound().status, 404);
    EXPECT_EQ(HTTPResponse::notImplemented().statusText, "Not Implemented");
    HTTPResponse other;
    other.setStatus(404);
    other.setStatus(418);  // an unknown code keeps the text before
    // The 25 characters end at the S of the Server line, so this also shows that no Location line
    // comes between it and the status line.
    EXPECT_EQ(other.header().substr(0, 25), "HTTP/1.0 418 Not Found\r\nS");
}

TEST(HTTPResponse, ContentTypesByName) {
    webtest::Settings settings;
    // A line names the type first and then its extensions, so c and h share one type. An extension
    // found nowhere gives application/octet-stream, while a name without a dot gives text/plain.
    settings.get().mimeTable.setText("image/png png\ntext/x-c c h\n");
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/a/page.html", "text/html"},
        {"/s.css", "text/css"},
        {"/Skivara.jar", "application/x-jar"},
        {"/x.jnlp", "application/x-java-jnlp-file"},
        {"/Messages_de.properties", "text/plain"},
        {"/logo.png", "image/png"},
        {"/src/x.h", "text/x-c"},
        {"/archive.xyz", "application/octet-stream"},
        {"/README", "text/plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HTTPResponse::contentType(c.path), c.type) << c.path;
}

TEST(HTTPResponse, FileIsSentUnlessNotModified) {
    TempDir dir;
    const std::string path = dir / "README";
    writeFile(path, "0123456789");
    // The fixed file time makes Last-Modified predictable: 1700000000 is 14 Nov 2023 22:13:20 GMT.
    struct utimbuf times {
        1700000000, 1700000000
    };
    ASSERT_EQ(utime(path.c_str(), &times), 0);

    HTTPResponse same;
    // A client date equal to the file time already counts as not modified; one second less, as
    // below, sends the file.
    same.setFile(path, 1700000000);
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.header(),
              "HTTP/1.0 304 Not Modified\r\nServer: Dravnel/2.6.92n\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(same.file.valid());

    HTTPResponse older;
    older.setFile(path, 1699999999);
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.header(),
              "HTTP/1.0 200 OK\r\nServer: Dravnel/2.6.92n\r\nConnection: close\r\n"
              "Content-Length: 10\r\nContent-Type: text/plain\r\n"
              "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\r\n\r\n");
    webtest::Peer peer("", false);
    {
        PrintWriter writer(peer.ours);
        older.send(writer);
        // Closing this end gives the peer its end of input.
        close(peer.ours);
    }
    std::string sent = peer.received();
    // 14 characters are the blank line's 4 and the 10 digits of the body.
    EXPECT_EQ(sent.substr(sent.size() - 14), "\r\n\r\n0123456789");
    // bytesSent counts the body without the header.
    EXPECT_EQ(older.bytesSent, 10);

    HTTPResponse missing;
    EXPECT_EQ(thrownMessage([&] { missing.setFile(dir / "none", 0); }),
              "Cannot open " + dir / "none");
    // A directory exists but is refused with the same message as a missing file.
    EXPECT_EQ(thrownMessage([&] { missing.setFile(dir.path(), 0); }), "Cannot open " + dir.path());
}

// A file larger than one send piece arrives whole after the header; one
// that grows after its length was announced sends just that length.
TEST(HTTPResponse, FileBodyMatchesItsContentLength) {
    const struct {
        const char* name;
        size_t size;
        size_t appendedLater;
    } cases[] = {
        {"several pieces", 3 * HTTPResponse::kSendChunk + 123, 0},
        {"grows after setFile", 1000, 500},
        {"empty", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "data.bin";
        std::string content;
        // Steps of 7 through 26 letters (a, h, o, v, c...) repeat only after 26 bytes, so
        // neighbouring bytes differ and most shifts would show.
        for (size_t i = 0; i < c.size; ++i)
            content.push_back(static_cast<char>('a' + i * 7 % 26));
        writeFile(path, content);
        HTTPResponse response;
        // The client date 0 is older than the file, so the answer is a full 200.
        response.setFile(path, 0);
        // The same path now holds 1500 bytes, but 1000 were announced, and only those may follow
        // the header.
        if (c.appendedLater)
            writeFile(path, content + std::string(c.appendedLater, 'x'));
        webtest::Peer peer("", false);
        std::string sent;
        // The peer reads while send writes; a body larger than the socket buffer could otherwise
        // block send for good.
        std::thread reader([&] { sent = peer.received(); });
        {
            PrintWriter writer(peer.ours);
            response.send(writer);
            close(peer.ours);
        }
        // The reader thread fills sent, so it must end before sent is looked at.
        reader.join();
        const size_t headerEnd = sent.find("\r\n\r\n");
        ASSERT_NE(headerEnd, std::string::npos);
        EXPECT_NE(sent.find("Content-Length: " + std::to_string(c.size) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(sent.substr(headerEnd + 4), content);
        EXPECT_EQ(response.bytesSent, static_cast<long long>(c.size));
    }
}

}  // namespace
