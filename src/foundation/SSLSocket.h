// The command protocol over TLS on an accepted connection. Shares the
// descriptor of the plain Socket it was made from; its input is an
// SSLInputStream and it has no first-line reader.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
    //
    // `readAhead` holds bytes of the peer that were read from the connection
    // before (the start of its handshake, read with the first line); TLS
    // reads them first. With a positive `handshakeWait` the handshake must
    // be complete within that time, else it fails like any other handshake.
    SSLSocket(Socket& plain, const char* certificateFile, const std::string& readAhead = "",
              std::chrono::milliseconds handshakeWait = std::chrono::milliseconds(0));
    // Sends the TLS close notification and frees the TLS state; the
    // connection itself is closed by whichever socket goes last.
    ~SSLSocket() override;

    // Writes through TLS until all bytes are written or a write returns 0 or
    // less; returns the number of bytes written. Safe beside a reader on
    // another thread (see sslLock).
    int write(const char* data, int length) override;
    bool encrypted() const override { return true; }

    // The connection as TLS sees it: read-ahead bytes first, then the
    // descriptor, with an optional deadline on reads. After the handshake
    // reads never block (`nonBlocking`): TLS reports that it wants more and
    // the input stream waits for the descriptor without holding sslLock.
    struct Transport {
        int fd = -1;
        std::string pending;
        size_t consumed = 0;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        bool nonBlocking = false;
    };

private:
    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    // The one process-wide TLS context, created on first use.
    static SSL_CTX* context();

    // Guards every call on `ssl` after the handshake (reads, writes,
    // pending, shutdown) and the transport they drive: the connection thread
    // reads while the worker threads of a job write, and one TLS connection
    // object must never be used by two threads at once. Held only for one
    // TLS call that does not wait for the peer's input. Level 6 (leaf):
    // taken inside the connection's write lock; only the log comes after.
    mutable std::mutex sslLock;
    // Declared before ssl, which uses it until it is freed.
    std::unique_ptr<Transport> transport;
    std::unique_ptr<SSL, SslFree> ssl;
};
