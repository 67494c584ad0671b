// Stream over the decrypted bytes of a TLS connection.
#pragma once

#include <openssl/ssl.h>

#include "foundation/InputStream.h"

class SSLInputStream : public InputStream {
public:
    // `ssl` is borrowed; the SSLSocket that owns it outlives the stream.
    SSLInputStream(SSL* ssl, int capacity);

    // Reads once from the TLS connection. Returns the bytes added, or a
    // negative number when the peer dropped the connection without a TLS
    // close notification. Throws Exception "SSL connection error N" when the
    // read returns 0 (an orderly TLS close) and "SSL_read error N" on other
    // TLS errors; retries after a second when TLS wants to read or write.
    int fill() override;
    // Buffered bytes and those TLS has already decrypted.
    int available() const override;

private:
    SSL* ssl;
};
