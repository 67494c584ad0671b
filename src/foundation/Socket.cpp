/*
 * Wraps a connected descriptor with unbuffered writes, peer lookup and socket options. The
 * descriptor is held through a shared pointer, so a second socket can be built on the same
 * connection. Only the constructor taking a raw descriptor creates a reader and an input stream
 * here; one built on a shared descriptor starts without them.
 */
#include "foundation/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

Socket::Socket() : peerName("") {}

Socket::Socket(int fd)
    : descriptor(std::make_shared<SocketDescriptor>(fd)),
      reader(std::make_unique<SocketReader>(fd, kReaderSize)),
      input(std::make_unique<InputStream>(fd, kInputSize)),
      peerName("unknown") {}

Socket::Socket(std::shared_ptr<SocketDescriptor> shared)
    : descriptor(std::move(shared)), peerName("unknown") {}

Socket::~Socket() {
    // The streams go first, then the descriptor (closed if this is its last holder).
    input.reset();
    reader.reset();
    descriptor.reset();
}

int Socket::write(const char* data, int length) {
    int written = 0;
    while (written < length) {
        ssize_t n = ::write(getFd(), data + written, static_cast<size_t>(length - written));
        // A signal before any byte was written is no failure; the same remainder is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<int>(n);
    }
    // A count below length means that a write failed or returned 0 part-way; what was already sent
    // stays sent.
    return written;
}

const String& Socket::getPeerName() {
    // A connection's peer never changes: looked up once.
    if (peerKnown)
        return peerName;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(getFd(), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
        address.sin_family == AF_INET) {
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) {
            peerName = text;
            peerKnown = true;
        }
    }
    // After a failed lookup or for a peer that is not IPv4 this is still the initial text, and the
    // next call tries again.
    return peerName;
}

int Socket::getPeerPort() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(getFd(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET)
        return -1;
    return ntohs(address.sin_port);
}

int Socket::setKeepAlive() {
    int on = 1;
    return ::setsockopt(getFd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 ? 0 : errno;
}

void Socket::setCloseWait(std::chrono::milliseconds wait) {
    if (descriptor)
        descriptor->setCloseWait(wait);
}
