// The command protocol over TLS on an accepted connection. Shares the
// descriptor of the plain Socket it was made from; its input is an
// SSLInputStream and it has no first-line reader.
#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "foundation/Socket.h"

class SSLSocket : public Socket {
public:
    static constexpr int kInputSize = 16384;

    // Runs the server side of the TLS handshake on `plain`'s connection with
    // the certificate chain and private key of the PEM file
    // `certificateFile`. Throws Exception when the file is missing or
    // unusable ("cannot read certificate file ...", "no usable ... in ..."),
    // and with the OpenSSL texts "SSL_CTX_new failed", "SSL_new failed",
    // "SSL_set_fd failed", "SSL_accept failed (result, error)".
    SSLSocket(Socket& plain, const char* certificateFile);
    // Sends the TLS close notification and frees the TLS state; the
    // connection itself is closed by whichever socket goes last.
    ~SSLSocket() override;

    // Writes through TLS until all bytes are written or a write returns 0 or
    // less; returns the number of bytes written.
    int write(const char* data, int length) override;

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    // The one process-wide TLS context, created on first use.
    static SSL_CTX* context();

    std::unique_ptr<SSL, SslFree> ssl;
};
