// Stream over the decrypted bytes of a TLS connection.
#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <optional>

#include "foundation/InputStream.h"

class SSLInputStream : public InputStream {
public:
    // `ssl` and `sslLock` are borrowed from the SSLSocket that owns them and
    // outlives the stream. Every call on `ssl` is made under `sslLock`, and
    // the lock is never held while the stream waits for the peer: the
    // connection's transport does not block on reads, so a read that finds
    // nothing comes back at once and the wait on `fd` happens unlocked.
    SSLInputStream(SSL* ssl, std::mutex& sslLock, int fd, int capacity);

    // Reads from the TLS connection, waiting for the peer within the
    // stream's bounds (setStallLimit, setDeadline). Returns the bytes added,
    // or a negative number when the peer dropped the connection without a
    // TLS close notification or the bounds ran out. Throws Exception "SSL
    // connection error N" when the read returns 0 (an orderly TLS close) and
    // "SSL_read error N" on other TLS errors.
    int fill() override;
    // Buffered bytes and those TLS has already decrypted.
    int available() const override;
    // True when decrypted bytes are there or the stream has ended; records
    // that arrive as a whole are decrypted here, so a readable descriptor
    // that holds only part of a record (or no application data) does not
    // count as input.
    bool waitReadable(int milliseconds) override;

private:
    // The outcome of one SSL_read into the free part of the buffer.
    struct Attempt {
        int result = 0;
        int error = SSL_ERROR_NONE;
        bool vanished = false;  // the peer closed without a close notification
    };
    Attempt readOnce();
    // Waits (unlocked) until the descriptor is ready for what TLS wants;
    // false when the time is up.
    bool waitDescriptor(int error, int milliseconds) const;
    // The end of the stream as fill reports it: a negative number or an
    // Exception.
    int ended(const Attempt& attempt);

    SSL* ssl;
    std::mutex& sslLock;
    const int socketFd;
    // How a readiness wait saw the stream end; the next fill reports it.
    std::optional<Attempt> end;
};
