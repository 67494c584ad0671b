#include "foundation/TlsTunnel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/SSLSocket.h"

namespace {

// The plain side: an ordinary socket over its end of the pair that answers
// with the outer connection's peer and says it is encrypted.
class TunnelSocket : public Socket {
public:
    TunnelSocket(int fd, const String& outerPeer) : Socket(fd) {
        peerName = outerPeer;
        peerKnown = true;
    }
    bool encrypted() const override { return true; }
};

bool sendAll(int fd, const char* data, int length) {
    while (length > 0) {
        const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<int>(n);
    }
    return true;
}

}  // namespace

TlsTunnel::TlsTunnel(Socket& outer, const char* certificateFile, const std::string& readAhead,
                     std::chrono::milliseconds handshakeWait)
    : tls(std::make_unique<SSLSocket>(outer, certificateFile, readAhead, handshakeWait)) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        throw new Exception("socketpair: %s", strerror(errno));
    pumpSide.reset(pair[1]);
    plain = std::make_unique<TunnelSocket>(pair[0], outer.getPeerName());
    // Nothing of the pump's is worth waiting for when the plain side closes.
    plain->setCloseWait(std::chrono::milliseconds(0));
    outbound = std::thread([this] { pumpOut(); });
    inbound = std::thread([this] { pumpIn(); });
}

TlsTunnel::~TlsTunnel() {
    // The plain side is done: the outbound pump forwards what it wrote and
    // then sees its end; the inbound pump's writes fail from now on.
    ::shutdown(plain->getFd(), SHUT_RDWR);
    {
        std::unique_lock<std::mutex> guard(outboundLock);
        if (!outboundEnded.wait_for(guard, kDrainTimeout, [this] { return outboundDone; }))
            ::shutdown(tls->getFd(), SHUT_RDWR);
    }
    outbound.join();
    stopping = true;
    inbound.join();
    plain.reset();
    tls.reset();
}

void TlsTunnel::pumpIn() {
    InputStream& input = *tls->getInputStream();
    char chunk[SSLSocket::kInputSize];
    try {
        while (!stopping) {
            if (!input.waitReadable(static_cast<int>(kStopCheck.count())))
                continue;
            const int n = input.read(chunk, 0, sizeof chunk);
            if (n <= 0 || !sendAll(pumpSide.get(), chunk, n))
                break;
        }
    } catch (Exception* e) {
        // The peer's orderly TLS close, or a TLS error: its input has ended.
        std::unique_ptr<Exception> owned(e);
        Log::instance().debug("TlsTunnel", "%s", owned->message.cstr());
    }
    ::shutdown(pumpSide.get(), SHUT_WR);
}

void TlsTunnel::pumpOut() {
    char chunk[SSLSocket::kInputSize];
    for (;;) {
        const ssize_t n = ::recv(pumpSide.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (tls->write(chunk, static_cast<int>(n)) != n) {
            // The peer is gone: the plain side's further writes fail at once.
            ::shutdown(pumpSide.get(), SHUT_RDWR);
            break;
        }
    }
    std::lock_guard<std::mutex> guard(outboundLock);
    outboundDone = true;
    outboundEnded.notify_all();
}
