#include "foundation/SSLInputStream.h"

#include <openssl/err.h>

#include <chrono>
#include <thread>

#include "foundation/Exception.h"

SSLInputStream::SSLInputStream(SSL* ssl, int capacity) : InputStream(-1, capacity), ssl(ssl) {}

namespace {

// A peer that closes the TCP connection without a close notification. Older
// OpenSSL reports it as a system-call error, OpenSSL 3 as a protocol error
// with its own reason code.
bool peerVanished(int error) {
    if (error == SSL_ERROR_SYSCALL)
        return true;
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (error == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return true;
#endif
    return false;
}

}  // namespace

int SSLInputStream::fill() {
    compactWhenConsumed();
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(ssl, buffer.get() + count, capacity - count);
        if (n > 0) {
            count += n;
            return n;
        }
        int error = SSL_get_error(ssl, n);
        if (peerVanished(error)) {
            ERR_clear_error();
            return n < 0 ? n : -1;
        }
        if (n == 0)
            throw new Exception("SSL connection error %d", error);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        throw new Exception("SSL_read error %d", error);
    }
}

int SSLInputStream::available() const {
    return InputStream::available() + SSL_pending(ssl);
}
