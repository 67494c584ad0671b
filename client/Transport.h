// A byte stream to the server over TCP, plain or TLS. The descriptor is
// non-blocking: a write that would block reads what the server sends
// meanwhile into `inbound`, so a long pipelined upload never deadlocks
// against the replies coming back.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

struct TlsSettings {
    std::string caFile;       // trust this certificate (or CA bundle)
    std::string fingerprint;  // or pin the server certificate's SHA-256
    bool insecure = false;    // or accept any certificate (only when asked)
};

class Transport {
public:
    // Connects to host:port within `timeoutMs`; raises ClientError(connection).
    Transport(const std::string& host, int port, int timeoutMs = 10000);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Runs the TLS handshake and checks the certificate as `settings` say.
    void startTls(const std::string& host, const TlsSettings& settings);
    bool tls() const { return ssl != nullptr; }
    // SHA-256 of the server certificate, lowercase hex with colons (TLS only).
    std::string peerFingerprint() const;

    // Writes all bytes; raises ClientError(connection) when the peer is gone.
    void writeAll(const char* data, size_t size);
    void writeAll(const std::string& text) { writeAll(text.data(), text.size()); }
    // Waits up to `timeoutMs` (-1: for ever) for bytes and appends them to
    // `inbound`. Returns false at the end of the stream, true otherwise
    // (also on timeout).
    bool fill(int timeoutMs);
    bool closed() const { return atEnd; }

    std::string inbound;

private:
    // One read into `inbound`; false when nothing could be read now.
    bool readOnce();
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    bool atEnd = false;
};

// Normalises a fingerprint as given by a user: hex digits only, lowercase.
std::string normalFingerprint(const std::string& text);
