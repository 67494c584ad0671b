// The thread of the optional status port: answers every request with a
// redirect to the status page on the main port, one request at a time,
// over TLS too when the browser opens with a handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "foundation/Thread.h"

class Socket;
class TlsTunnel;

class StatusServer : public Thread {
public:
    // How long the first byte and a TLS handshake may take.
    static constexpr std::chrono::milliseconds kHandshakeWait{10000};
    static constexpr int kTlsHandshakeRecord = 0x16;

    explicit StatusServer(uint16_t port) : port(port) {}
    void run() override;

private:
    // A tunnel when the peer opens with a TLS handshake (and SSL is on).
    static std::unique_ptr<TlsTunnel> tlsIfAsked(Socket& connection);
    uint16_t port;
};
