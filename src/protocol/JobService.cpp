/*
 * Opens spool sessions and starts jobs for requests that come without a protocol connection. The
 * start itself is delegated to one process-wide starter function, which setStarter must have
 * installed before start can succeed. Errors travel as Exception pointers, so a handler here
 * either deletes what it caught or throws it on.
 */
#include "protocol/JobService.h"

#include <mutex>

#include "foundation/Exception.h"
#include "protocol/Connection.h"
#include "protocol/LiveSessions.h"
#include "protocol/QueueWaiter.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Session.h"
#include "protocol/Store.h"

namespace {

std::mutex starterLock;  // a leaf lock
JobService::Starter installedStarter;

// A browser request does not wait in the session queue.
class NoWait : public QueueWaiter {
public:
    void rankChanged(int) override {}
    // Saying "cancelled" at the first question makes createSession give up instead of waiting for
    // a free place.
    bool waitCancelled(int) override { return true; }
};

}  // namespace

int JobService::nextKey() {
    return LiveSessions::takeNumber();
}

std::unique_ptr<Session> JobService::openSession(const std::string& user,
                                                 const std::string& peerAddress,
                                                 const std::string& name) {
    std::shared_ptr<Store> store = RuntimeObjects::store();
    if (!store)
        throw new Exception("No spool available.");
    NoWait waiter;
    try {
        return store->createSession({waiter, nextKey(), user, peerAddress}, user, name, true);
    } catch (Exception* e) {
        // The message text is the only mark of a full session queue, so it must stay equal to the
        // one createSession raises.
        const bool queued = e->message.str() == "Waiting for session cancelled.";
        if (!queued)
            throw;
        delete e;
        throw new Exception("too many open sessions");
    }
}

void JobService::setStarter(Starter starter) {
    std::lock_guard<std::mutex> guard(starterLock);
    installedStarter = std::move(starter);
}

std::shared_ptr<JobRecord> JobService::start(JobRequest& request) {
    Starter starter;
    {
        // Copies the starter out so that it runs without the lock held, and a setStarter call need
        // not wait for a job to start.
        std::lock_guard<std::mutex> guard(starterLock);
        starter = installedStarter;
    }
    if (!starter)
        throw new Exception("No writer available!");
    auto record = JobRecords::create(request.user,
                                     request.kind == JobRequest::Kind::kImage ? "image" : "burn");
    try {
        starter(request, record);
    } catch (Exception* e) {
        // The record already exists at this point, so it is closed as failed; otherwise it would
        // be left without an end.
        record->finish(false, e->message.str());
        throw;
    }
    return record;
}
