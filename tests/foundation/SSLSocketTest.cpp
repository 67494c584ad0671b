// TLS on an accepted connection: a real handshake with an OpenSSL client,
// certificate files that cannot be used, old protocol versions, and the two
// ways a peer can end the connection.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "NetTestSupport.h"
#include "foundation/InputStream.h"
#include "foundation/SSLSocket.h"
#include "foundation/ServerSocket.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"

using namespace nettest;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The client side, as the client program runs it: it trusts the test
// certificate and checks the host name.
class TlsClient {
public:
    TlsClient(int port, const std::string& trusted, int maxVersion = 0)
        : fd(connectLoopback(port)), ctx(SSL_CTX_new(TLS_client_method())) {
        if (maxVersion) {
            // Allow the old versions on this side so the server is the one to refuse.
            SSL_CTX_set_security_level(ctx.get(), 0);
            SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        }
        SSL_CTX_load_verify_locations(ctx.get(), trusted.c_str(), nullptr);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set1_host(ssl.get(), "localhost");
        SSL_set_fd(ssl.get(), fd.get());
    }

    bool handshake() {
        ERR_clear_error();
        if (SSL_connect(ssl.get()) == 1)
            return true;
        failureReason = ERR_GET_REASON(ERR_peek_last_error());
        return false;
    }
    void send(const std::string& text) {
        ASSERT_EQ(SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())),
                  static_cast<int>(text.size()));
    }
    // Bytes up to and including a newline, or up to the end of the stream.
    std::string readLine() {
        std::string line;
        char c;
        while (SSL_read(ssl.get(), &c, 1) == 1) {
            line.push_back(c);
            if (c == '\n')
                break;
        }
        return line;
    }
    // True when the server ended the stream with a TLS close notification.
    bool closedCleanly() {
        char c;
        int n = SSL_read(ssl.get(), &c, 1);
        return n == 0 && SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
    }
    void closeNotify() { SSL_shutdown(ssl.get()); }
    void dropConnection() { fd.reset(); }

    int failureReason = 0;  // OpenSSL reason code of a failed handshake
    UniqueFd fd;
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
};

// A throwaway self-signed certificate for "localhost" and unusable variants
// of it, made once per test program.
struct CertificateFiles {
    CertificateFiles() {
        if (openssl.empty())
            return;
        RunResult cert = runProgram({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                     "-subj", "/CN=localhost", "-days", "1", "-keyout",
                                     dir / "key.pem", "-out", dir / "cert.pem"});
        RunResult other = runProgram({openssl, "genpkey", "-algorithm", "EC", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-out", dir / "other-key.pem"});
        if (cert.status != 0 || other.status != 0) {
            error = cert.err + other.err;
            return;
        }
        std::string certText = readFile(dir / "cert.pem");
        writeFile(dir / "server.pem", certText + readFile(dir / "key.pem"), 0600);
        writeFile(dir / "mismatch.pem", certText + readFile(dir / "other-key.pem"), 0600);
        writeFile(dir / "cert-only.pem", certText, 0600);
        writeFile(dir / "garbage.pem", "this is no certificate\n", 0600);
    }
    std::string openssl = findProgram("openssl");
    TempDir dir;
    std::string error;  // what openssl said when it failed
};

const CertificateFiles& certificates() {
    static const CertificateFiles files;
    return files;
}

// What the server thread does with its connection; the text it returns is
// checked by the test.
using Session = std::function<std::string(std::unique_ptr<Socket>& plain, const std::string& pem)>;

class SSLSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (certificates().openssl.empty())
            GTEST_SKIP() << "openssl command not found";
        ASSERT_EQ(certificates().error, "");
    }

    static std::string pem(const std::string& name) { return certificates().dir / name; }

    // Accepts one connection on a background thread and runs `session` on it.
    std::future<std::string> serveOne(const std::string& pemFile, Session session) {
        return std::async(std::launch::async, [this, pemFile, session] {
            std::unique_ptr<Socket> plain = listener.accept();
            plain->setCloseWait(2s);
            std::string result;
            const auto thrown =
                testsupport::thrownException([&] { result = session(plain, pemFile); });
            return thrown ? "Exception: " + thrown->message : result;
        });
    }

    // A session that reads one line over TLS and answers with another.
    static std::string echoOneLine(std::unique_ptr<Socket>& plain, const std::string& pemFile) {
        SSLSocket tls(*plain, pemFile.c_str());
        EXPECT_EQ(tls.getReader(), nullptr);
        EXPECT_EQ(tls.getFd(), plain->getFd());
        char line[100];
        if (!tls.getInputStream()->readLine(line, sizeof line))
            return "(end of stream)";
        std::string answer = std::string("you said <") + line + ">\n";
        tls.write(answer.data(), static_cast<int>(answer.size()));
        return line;
    }

    // One complete exchange with a good certificate.
    void expectGoodExchange() {
        auto served = serveOne(pem("server.pem"), echoOneLine);
        TlsClient client(listener.getPort(), pem("cert.pem"));
        ASSERT_TRUE(client.handshake());
        client.send("DVLP hello\n");
        EXPECT_EQ(client.readLine(), "you said <DVLP hello>\n");
        EXPECT_TRUE(client.closedCleanly());
        client.dropConnection();
        EXPECT_EQ(served.get(), "DVLP hello");
    }

    ServerSocket listener{0};
};

}  // namespace

TEST_F(SSLSocketTest, HandshakeAndOneLineEachWay) {
    expectGoodExchange();
}

TEST_F(SSLSocketTest, ConnectionStaysOpenUntilBothSocketsAreGone) {
    auto served =
        serveOne(pem("server.pem"), [](std::unique_ptr<Socket>& plain, const std::string& pemFile) {
            SSLSocket tls(*plain, pemFile.c_str());
            plain.reset();  // the TLS socket now holds the connection alone
            tls.write("still here\n", 11);
            return std::string("done");
        });
    TlsClient client(listener.getPort(), pem("cert.pem"));
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.readLine(), "still here\n");
    EXPECT_TRUE(client.closedCleanly());
    client.dropConnection();
    EXPECT_EQ(served.get(), "done");
}

struct BadFileCase {
    const char* name;
    const char* file;
    const char* expectedStart;  // followed by the path (and a reason)
};

class SSLSocketBadFile : public SSLSocketTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(SSLSocketBadFile, FailsThisConnectionOnlyWithAMessage) {
    const BadFileCase& c = GetParam();
    auto served = serveOne(pem(c.file), echoOneLine);
    {
        TlsClient client(listener.getPort(), pem("cert.pem"));
        EXPECT_FALSE(client.handshake());
    }
    std::string message = served.get();
    EXPECT_EQ(message.rfind(std::string("Exception: ") + c.expectedStart + pem(c.file), 0), 0u)
        << message;
    // The TLS state of the process is unharmed: the next connection works.
    expectGoodExchange();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SSLSocketBadFile,
    ::testing::Values(BadFileCase{"missing", "absent.pem", "cannot read certificate file "},
                      BadFileCase{"garbage", "garbage.pem", "no usable certificate chain in "},
                      BadFileCase{"noKey", "cert-only.pem", "no usable private key in "},
                      BadFileCase{"wrongKey", "mismatch.pem",
                                  "private key does not match the certificate in "}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    int clientMaxVersion;
    bool accepted;
};

class SSLSocketVersion : public SSLSocketTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SSLSocketVersion, OnlyTls12AndLaterAreAccepted) {
    const VersionCase& c = GetParam();
    auto served = serveOne(pem("server.pem"), echoOneLine);
    TlsClient client(listener.getPort(), pem("cert.pem"), c.clientMaxVersion);
    ASSERT_EQ(client.handshake(), c.accepted);
    if (c.accepted) {
        client.send("version\n");
        EXPECT_EQ(client.readLine(), "you said <version>\n");
        EXPECT_EQ(SSL_version(client.ssl.get()), c.clientMaxVersion);
    } else {
        // Refused by the server for the version, not by the client itself.
        EXPECT_EQ(client.failureReason, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
    }
    client.dropConnection();
    std::string result = served.get();
    if (c.accepted) {
        EXPECT_EQ(result, "version");
    } else {
        EXPECT_EQ(result.rfind("Exception: SSL_accept failed (", 0), 0u) << result;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SSLSocketVersion,
                         ::testing::Values(VersionCase{"tls10", TLS1_VERSION, false},
                                           VersionCase{"tls11", TLS1_1_VERSION, false},
                                           VersionCase{"tls12", TLS1_2_VERSION, true},
                                           VersionCase{"tls13", TLS1_3_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    bool closeNotify;
    const char* expected;  // what the server's stream saw
};

class SSLSocketPeerEnd : public SSLSocketTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SSLSocketPeerEnd, HowThePeerLeavesDecidesHowTheStreamEnds) {
    const EndCase& c = GetParam();
    auto served =
        serveOne(pem("server.pem"), [](std::unique_ptr<Socket>& plain, const std::string& pemFile) {
            SSLSocket tls(*plain, pemFile.c_str());
            std::string seen;
            char line[100];
            for (int i = 0; i < 2; ++i) {
                char* got = tls.getInputStream()->readLine(line, sizeof line);
                seen += got ? std::string(got) + "|" : std::string("null|");
            }
            return seen;
        });
    TlsClient client(listener.getPort(), pem("cert.pem"));
    ASSERT_TRUE(client.handshake());
    client.send("partial");
    if (c.closeNotify)
        client.closeNotify();
    client.dropConnection();
    EXPECT_EQ(served.get(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SSLSocketPeerEnd,
                         // Without a close notification the stream simply ends; an orderly TLS
                         // close is reported as a connection error, as the protocol loop expects.
                         ::testing::Values(EndCase{"dropped", false, "partial|null|"},
                                           EndCase{"closeNotify", true,
                                                   "Exception: SSL connection error 6"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A TLS peer that stops sending: the stream's bounds end the read, and for
// good, while the connection itself is still open.
TEST_F(SSLSocketTest, StalledPeerEndsTheStreamAfterTheStallLimit) {
    auto served =
        serveOne(pem("server.pem"), [](std::unique_ptr<Socket>& plain, const std::string& pemFile) {
            SSLSocket tls(*plain, pemFile.c_str());
            InputStream& input = *tls.getInputStream();
            input.setStallLimit(150ms);
            std::string seen;
            for (int c; (c = input.readByte()) >= 0;)
                seen += static_cast<char>(c);
            const auto start = std::chrono::steady_clock::now();
            const int again = input.readByte();
            const bool immediate = std::chrono::steady_clock::now() - start < 100ms;
            return seen + (input.timedOut() ? "|timed out" : "|ended") +
                   (again < 0 && immediate ? "|stays ended" : "|read again");
        });
    TlsClient client(listener.getPort(), pem("cert.pem"));
    ASSERT_TRUE(client.handshake());
    client.send("noo");
    EXPECT_EQ(served.get(), "noo|timed out|stays ended");
}

// A multi-writer job over TLS: two threads write lines through one
// connection while its own thread waits for and reads the client's lines.
// Every line arrives whole and in its writer's order, and the waits never
// hold up the writers.
TEST_F(SSLSocketTest, ConcurrentWritersBesideAWaitingReader) {
    constexpr int kLinesPerWriter = 1500;
    constexpr int kClientRounds = 30;
    const std::string padding(80, '.');
    auto served = serveOne(
        pem("server.pem"), [&](std::unique_ptr<Socket>& plain, const std::string& pemFile) {
            SSLSocket tls(*plain, pemFile.c_str());
            auto writer = [&](char name) {
                for (int i = 0; i < kLinesPerWriter; ++i) {
                    std::string line = name + std::to_string(i) + " " + padding + "\n";
                    if (tls.write(line.data(), static_cast<int>(line.size())) !=
                        static_cast<int>(line.size()))
                        return;
                }
            };
            std::thread first(writer, 'A');
            std::thread second(writer, 'B');
            InputStream& input = *tls.getInputStream();
            std::string seen;
            int timeouts = 0;
            char line[100];
            for (;;) {
                // Short waits, as a job polls for a cancel between its steps.
                if (!input.waitReadable(2)) {
                    ++timeouts;
                    continue;
                }
                if (!input.readLine(line, sizeof line) || std::string(line) == "end")
                    break;
                seen += std::string(line) + "|";
            }
            first.join();
            second.join();
            EXPECT_GT(timeouts, 0);
            return seen;
        });
    TlsClient client(listener.getPort(), pem("cert.pem"));
    ASSERT_TRUE(client.handshake());
    std::string expectedSeen;
    int next[2] = {0, 0};
    int received = 0;
    auto readSome = [&](int lines) {
        for (int n = 0; n < lines && received < 2 * kLinesPerWriter; ++n, ++received) {
            const std::string line = client.readLine();
            ASSERT_TRUE(!line.empty() && (line[0] == 'A' || line[0] == 'B')) << line;
            int& expected = next[line[0] - 'A'];
            ASSERT_EQ(line, line.substr(0, 1) + std::to_string(expected) + " " + padding + "\n");
            ++expected;
        }
    };
    for (int round = 0; round < kClientRounds; ++round) {
        const std::string line = "line " + std::to_string(round);
        client.send(line + "\n");
        expectedSeen += line + "|";
        readSome(40);
        std::this_thread::sleep_for(1ms);
    }
    client.send("end\n");
    readSome(2 * kLinesPerWriter);
    EXPECT_EQ(next[0], kLinesPerWriter);
    EXPECT_EQ(next[1], kLinesPerWriter);
    EXPECT_EQ(served.get(), expectedSeen);
}
