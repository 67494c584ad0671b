// HTTP (or any plain-text conversation) over a TLS connection, served by
// code written for plain sockets. After the handshake two pump threads
// carry the decrypted bytes between the TLS connection and one end of a
// local socket pair; the other end is an ordinary Socket, with the outer
// connection's peer name, that reports itself as encrypted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/Socket.h"
#include "foundation/UniqueFd.h"

class SSLSocket;

class TlsTunnel {
public:
    // How often the inbound pump looks whether the conversation has ended.
    static constexpr std::chrono::milliseconds kStopCheck{50};
    // How long the end waits for a peer that takes none of the answer; then
    // the connection is cut (the write timeout of plain HTTP answers).
    static constexpr std::chrono::milliseconds kDrainTimeout{60000};

    // Runs the TLS handshake on `outer` as SSLSocket does (same certificate
    // file, read-ahead and handshake bound; the same Exceptions when it
    // fails), then starts the pumps.
    TlsTunnel(Socket& outer, const char* certificateFile, const std::string& readAhead,
              std::chrono::milliseconds handshakeWait);
    // Ends the conversation: everything written to inner() reaches the peer
    // (or the peer is cut off after kDrainTimeout), then TLS sends its close
    // notification. Waits for both pumps.
    ~TlsTunnel();
    TlsTunnel(const TlsTunnel&) = delete;
    TlsTunnel& operator=(const TlsTunnel&) = delete;

    // The plain side, valid until the tunnel is destroyed.
    Socket& inner() { return *plain; }

private:
    // Decrypted bytes of the peer into the socket pair, until the peer ends
    // or the tunnel stops.
    void pumpIn();
    // What the plain side writes, through TLS, until the plain side ends.
    void pumpOut();

    std::unique_ptr<SSLSocket> tls;
    std::unique_ptr<Socket> plain;
    UniqueFd pumpSide;
    std::atomic<bool> stopping{false};
    // Guards outboundDone, which the outbound pump sets when it has ended; a
    // leaf lock.
    std::mutex outboundLock;
    std::condition_variable outboundEnded;
    bool outboundDone = false;
    std::thread inbound;
    std::thread outbound;
};
