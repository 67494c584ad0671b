#include "foundation/SSLSocket.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PollWait.h"
#include "foundation/SSLInputStream.h"

namespace {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// Guards the creation of the process-wide TLS context.
std::mutex contextLock;
// The context lives as long as the process: connection threads may still be
// in a TLS session while the daemon exits, so neither the context nor the
// library's own state is torn down at exit.
SSL_CTX* sharedContext = nullptr;

// The text of the most recent OpenSSL error of this thread, for messages.
std::string lastSslError() {
    unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

using Transport = SSLSocket::Transport;

int transportRead(BIO* bio, char* target, int length) {
    BIO_clear_retry_flags(bio);
    auto* transport = static_cast<Transport*>(BIO_get_data(bio));
    if (length <= 0)
        return 0;
    if (transport->consumed < transport->pending.size()) {
        const size_t n =
            std::min(static_cast<size_t>(length), transport->pending.size() - transport->consumed);
        std::memcpy(target, transport->pending.data() + transport->consumed, n);
        transport->consumed += n;
        return static_cast<int>(n);
    }
    if (transport->deadline) {
        if (PollWait::until(transport->fd, POLLIN, *transport->deadline) ==
            PollWait::Result::TimedOut) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    ssize_t n;
    do {
        n = ::recv(transport->fd, target, static_cast<size_t>(length),
                   transport->nonBlocking ? MSG_DONTWAIT : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

int transportWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    auto* transport = static_cast<Transport*>(BIO_get_data(bio));
    ssize_t n;
    do {
        n = ::send(transport->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

long transportControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int transportCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The method of the transport BIO, made once under the context lock.
BIO_METHOD* transportMethod = nullptr;

}  // namespace

SSL_CTX* SSLSocket::context() {
    std::lock_guard<std::mutex> guard(contextLock);
    if (sharedContext == nullptr) {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
        // Any TLS version the library offers from 1.2 on: SSL 2 and 3 and
        // TLS 1.0 and 1.1 are broken and are refused.
        std::unique_ptr<SSL_CTX, SslCtxFree> created(SSL_CTX_new(TLS_server_method()));
        if (!created)
            throw new Exception("SSL_CTX_new failed");
        SSL_CTX_set_min_proto_version(created.get(), TLS1_2_VERSION);
        SSL_CTX_set_mode(created.get(), SSL_MODE_AUTO_RETRY);
        // A renegotiation would make a write wait for the peer's records.
        SSL_CTX_set_options(created.get(), SSL_OP_NO_RENEGOTIATION);
        transportMethod =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dravnel connection");
        if (!transportMethod)
            throw new Exception("SSL_CTX_new failed");
        BIO_meth_set_read(transportMethod, transportRead);
        BIO_meth_set_write(transportMethod, transportWrite);
        BIO_meth_set_ctrl(transportMethod, transportControl);
        BIO_meth_set_create(transportMethod, transportCreate);
        sharedContext = created.release();
    }
    return sharedContext;
}

SSLSocket::SSLSocket(Socket& plain, const char* certificateFile, const std::string& readAhead,
                     std::chrono::milliseconds handshakeWait)
    : Socket(descriptorOf(plain)), transport(std::make_unique<Transport>()) {
    transport->fd = getFd();
    transport->pending = readAhead;
    if (handshakeWait.count() > 0)
        transport->deadline = std::chrono::steady_clock::now() + handshakeWait;
    SSL_CTX* ctx = context();
    ERR_clear_error();
    ssl.reset(SSL_new(ctx));
    if (!ssl)
        throw new Exception("SSL_new failed");

    // The certificate and key are read for each connection, so a missing or
    // broken file fails only this connection and a replaced file counts from
    // the next one on.
    if (::access(certificateFile, R_OK) != 0)
        throw new Exception("cannot read certificate file %s: %s", certificateFile,
                            std::strerror(errno));
    if (SSL_use_certificate_chain_file(ssl.get(), certificateFile) != 1)
        throw new Exception("no usable certificate chain in %s: %s", certificateFile,
                            lastSslError().c_str());
    if (SSL_use_PrivateKey_file(ssl.get(), certificateFile, SSL_FILETYPE_PEM) != 1)
        throw new Exception("no usable private key in %s: %s", certificateFile,
                            lastSslError().c_str());
    if (SSL_check_private_key(ssl.get()) != 1)
        throw new Exception("private key does not match the certificate in %s", certificateFile);

    BIO* bio = BIO_new(transportMethod);
    if (!bio)
        throw new Exception("SSL_set_fd failed");
    BIO_set_data(bio, transport.get());
    // The connection object owns the BIO from here on.
    SSL_set_bio(ssl.get(), bio, bio);
    int result = SSL_accept(ssl.get());
    // The session itself waits for the client as long as the protocol says.
    transport->deadline.reset();
    if (result != 1) {
        int error = SSL_get_error(ssl.get(), result);
        Log::instance().logf(3, "SSL_accept: %s", lastSslError().c_str());
        ERR_clear_error();
        throw new Exception("SSL_accept failed (%d, %d)", result, error);
    }
    transport->nonBlocking = true;
    input = std::make_unique<SSLInputStream>(ssl.get(), sslLock, getFd(), kInputSize);
}

SSLSocket::~SSLSocket() {
    input.reset();
    // The close notification tells the peer the data is complete. It is
    // skipped when the peer has stopped reading, so closing never blocks.
    pollfd p{getFd(), POLLOUT, 0};
    std::lock_guard<std::mutex> guard(sslLock);
    if (ssl && SSL_is_init_finished(ssl.get()) && ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
        ERR_clear_error();
        SSL_shutdown(ssl.get());
        ERR_clear_error();
    }
    ssl.reset();
}

int SSLSocket::write(const char* data, int length) {
    int written = 0;
    std::lock_guard<std::mutex> guard(sslLock);
    while (written < length) {
        ERR_clear_error();
        int n = SSL_write(ssl.get(), data + written, length - written);
        if (n <= 0) {
            ERR_clear_error();
            break;
        }
        written += n;
    }
    return written;
}
