// The client side of TLS for tests of the running daemon: a throwaway
// self-signed certificate, and a handshake on a connection the test opened.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Path of the openssl program, or "" when it is not installed.
std::string opensslProgram();

// Writes a self-signed certificate for "localhost" with its key into `pem`
// (certificate chain and key in one file) and the certificate alone into
// `certificate`. Returns "" or what openssl said when it failed.
std::string makeSelfSignedPem(const std::string& pem, const std::string& certificate);

// TLS over a descriptor the caller keeps open; trusts only `trustedCertificate`.
// Reads give up after ten seconds of silence, so a test cannot hang.
class TlsClient {
public:
    TlsClient(int fd, const std::string& trustedCertificate);
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool handshake();
    void send(const std::string& text);
    // One line without its line end; false at the end of the stream.
    bool readLine(std::string& line);
    // Lines up to and including the first that starts with "OK" or "ERR".
    std::vector<std::string> readReply();

private:
    struct CtxFree {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
    };
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    std::unique_ptr<SSL, SslFree> ssl;
};

}  // namespace testsupport
