/*
 * Sets up and tears down one client connection and answers whether disc copying can be offered.
 * Construction bounds reads, takes a connection number, registers a presence and then looks up the
 * peer. Destruction runs the other way: the session is released and the history line written while
 * the client's data still exists, and the presence is given up after both.
 */
#include "protocol/Connection.h"

#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/Edition.h"
#include "protocol/History.h"
#include "protocol/LiveSessions.h"
#include "protocol/RecordingTools.h"
#include "protocol/Session.h"
#include "protocol/TimeText.h"

// Must run on the thread that will serve the connection, since that thread is recorded as the
// owner. A null edition is replaced by a default one, so policy is never null.
Connection::Connection(Socket* socket, std::shared_ptr<Edition> edition)
    : startTime(time(nullptr)),
      ownerThread(Thread::currentThread()),
      socket(socket),
      input(socket ? socket->getInputStream() : nullptr),
      policy(edition ? std::move(edition) : std::make_shared<Edition>()) {
    Log::instance().log(2, "Server::Server started " + timetext::dateTime(startTime));
    // No read from the peer waits without a bound.
    if (input)
        input->setStallLimit(
            std::chrono::milliseconds(ConnectionLimits::transferStallMilliseconds()));
    connectionNumber = LiveSessions::takeNumber();
    presence = std::make_unique<LiveSessions::Presence>();
    if (socket && socket->getFd() >= 0) {
        int port = socket->getPeerPort();
        // With a negative port the address stays "unknown".
        if (port >= 0) {
            client.peerAddress = socket->getPeerName().str();
            Log::instance().logf(2, "peerName <%s> port = %d", client.peerAddress.c_str(), port);
        }
        // A failure here is only logged; the connection goes on without keep-alive.
        if (int error = socket->setKeepAlive())
            Log::instance().logf(1, "setsockopt SO_KEEPALIVE: %s", strerror(error));
    }
}

Connection::~Connection() {
    releaseSession();
    // One connects line per connection that came over the network.
    if (socket && socket->getFd() >= 0)
        History::writeConnectsRecord(*this);
    // The last session to end runs a reload that waited for it.
    presence.reset();
    Log::instance().log(2, "Server::~Server terminated " + timetext::dateTime(0));
    options.reset();
}

// ---- Names and identity.

bool Connection::copyPossible() {
    std::shared_ptr<const Config> snapshot = Config::current();
    // The reference borrows from snapshot, which keeps this configuration alive until both
    // conditions are read from it.
    const Config& config = *snapshot;
    return config.active().copySupport() && config.writers.cdReaderAvailable;
}
