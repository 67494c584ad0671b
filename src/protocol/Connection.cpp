#include "protocol/Connection.h"
#include "protocol/Edition.h"

#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/History.h"
#include "protocol/RecordingTools.h"
#include "protocol/Session.h"
#include "protocol/TimeText.h"

namespace {

// The session-count lock: guards the live count, the connection numbers and
// the pending reload, and is held across a reload, so a reload never runs
// while a session is created or destroyed. Taken after the configuration lock.
std::mutex sessionCountLock;
int liveCount = 0;
int nextConnectionNumber = 0;
bool reloadPending = false;
std::function<void()> reloadAction;

}  // namespace

Connection::Connection(Socket* socket, std::shared_ptr<Edition> edition)
    : ownerThread(Thread::currentThread()),
      startTime(time(nullptr)),
      socket(socket),
      input(socket ? socket->getInputStream() : nullptr),
      policy(edition ? std::move(edition) : std::make_shared<Edition>()) {
    Log::instance().log(2, "Server::Server started " + timetext::dateTime(startTime));
    // No read from the peer waits without a bound.
    if (input)
        input->setStallLimit(std::chrono::milliseconds(transferStallMs.load()));
    {
        std::lock_guard<std::mutex> guard(sessionCountLock);
        ++liveCount;
        connectionNumber = nextConnectionNumber++;
    }
    if (socket && socket->getFd() >= 0) {
        int port = socket->getPeerPort();
        if (port >= 0) {
            peerAddress = socket->getPeerName().str();
            Log::instance().logf(2, "peerName <%s> port = %d", peerAddress.c_str(), port);
        }
        if (int error = socket->setKeepAlive())
            Log::instance().logf(1, "setsockopt SO_KEEPALIVE: %s", strerror(error));
    }
}

Connection::~Connection() {
    releaseSession();
    // One connects line per connection that came over the network.
    if (socket && socket->getFd() >= 0)
        History::writeConnectsRecord(*this);
    bool reloadNow;
    {
        std::lock_guard<std::mutex> guard(sessionCountLock);
        --liveCount;
        reloadNow = reloadPending;
    }
    if (reloadNow)
        reloadWhenIdle();
    Log::instance().log(2, "Server::~Server terminated " + timetext::dateTime(0));
    options.reset();
}

void Connection::reloadWhenIdle() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    if (liveCount > 0) {
        reloadPending = true;
        return;
    }
    reloadPending = false;
    if (reloadAction)
        reloadAction();
}

void Connection::setReloadAction(std::function<void()> action) {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    reloadAction = std::move(action);
}

Connection::Presence::Presence() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    ++liveCount;
}

Connection::Presence::~Presence() {
    bool reloadNow;
    {
        std::lock_guard<std::mutex> guard(sessionCountLock);
        --liveCount;
        reloadNow = reloadPending;
    }
    if (reloadNow)
        reloadWhenIdle();
}

int Connection::takeConnectionNumber() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    return nextConnectionNumber++;
}

int Connection::liveSessions() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    return liveCount;
}

bool Connection::reloadIsPending() {
    std::lock_guard<std::mutex> guard(sessionCountLock);
    return reloadPending;
}

// ---- Names and identity.

const std::string& Connection::shown(const std::optional<std::string>& field) {
    static const std::string unknown = "unknown";
    return field ? *field : unknown;
}

std::string Connection::pathComponent(const std::string& identity) {
    std::string component = identity;
    for (char& c : component)
        if (c == '/')
            c = '_';
    // These would name the directory itself or its parent.
    if (component.empty() || component == ".")
        return "_";
    if (component == "..")
        return "__";
    return component;
}

std::string Connection::toolLogName(const std::string& logDir, const std::string& user,
                                time_t startTime, int runNumber) {
    char number[16];
    snprintf(number, sizeof number, "%03d", runNumber);
    return logDir + "/" + pathComponent(user) + "/" + timetext::compact(startTime) + "." + number;
}

bool Connection::copyPossible() {
    std::shared_ptr<const Config> snapshot = Config::current();
    const Config& config = *snapshot;
    return config.active().copySupport() && config.writers.cdReaderAvailable;
}
