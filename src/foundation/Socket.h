// One accepted TCP connection: its descriptor, a 4096-byte mark/reset reader
// for the first line and HTTP requests, and a 16384-byte stream for the
// command protocol. Destroying the last holder of the descriptor closes the
// connection in order (see SocketDescriptor).
#pragma once

#include <chrono>
#include <memory>

#include "foundation/InputStream.h"
#include "foundation/SocketDescriptor.h"
#include "foundation/SocketReader.h"
#include "foundation/String.h"

class Socket {
public:
    static constexpr int kReaderSize = 4096;
    static constexpr int kInputSize = 16384;

    // No descriptor, no reader, no input, empty peer name.
    Socket();
    // Takes over an accepted descriptor; peer name "unknown" until getPeerName().
    explicit Socket(int fd);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Writes all bytes, repeating partial and interrupted writes; stops at
    // the first other error. Returns the number of bytes written.
    virtual int write(const char* data, int length);
    // True when the conversation travels encrypted (TLS).
    virtual bool encrypted() const { return false; }

    // The first-line/HTTP reader; null on a socket without one (TLS, default).
    SocketReader* getReader() { return reader.get(); }
    // The stream the command protocol reads from; null without a descriptor.
    InputStream* getInputStream() { return input.get(); }
    // The descriptor, or -1.
    int getFd() const { return descriptor ? descriptor->get() : -1; }

    // Looks up the peer: an IPv4 peer's dotted address becomes the peer name
    // (no name lookup, and only once); otherwise the name stays as it was.
    // Returns it.
    const String& getPeerName();
    // The peer's TCP port, or -1 when it cannot be obtained.
    int getPeerPort() const;
    // Turns on SO_KEEPALIVE; returns 0 or the error number.
    int setKeepAlive();
    // How long the close may drain what the peer still sends (10 s in all
    // unless changed).
    void setCloseWait(std::chrono::milliseconds wait);

protected:
    // For SSLSocket: shares the plain socket's descriptor, so whichever of
    // the two goes last closes the connection.
    explicit Socket(std::shared_ptr<SocketDescriptor> shared);
    static std::shared_ptr<SocketDescriptor> descriptorOf(const Socket& socket) {
        return socket.descriptor;
    }

    std::shared_ptr<SocketDescriptor> descriptor;
    std::unique_ptr<SocketReader> reader;
    std::unique_ptr<InputStream> input;
    String peerName;
    bool peerKnown = false;
};
