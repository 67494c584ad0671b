/*
 * Publishes the configuration-dependent objects as shared pointers that are swapped under a lock.
 * A rebuild settles on one configuration snapshot, then replaces queues, store and accounts one
 * after the other, so a reader in between can meet new queues beside the old store. Readers hold
 * their own reference, and a replaced object lives until the last of them lets go.
 */
#include "protocol/RuntimeObjects.h"

#include <mutex>

#include "accounts/Accounts.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Store.h"
#include "protocol/WriterQueues.h"

namespace {

// One of the objects, replaced as a whole; readers copy the pointer under
// its lock (a leaf lock) and keep their own reference. Never destroyed:
// connection threads may still read it while the process ends.
template <class Object>
class Published {
public:
    void store(std::shared_ptr<Object> object) {
        // Declared outside the locked block, so if this was the last reference the old object is
        // destroyed after the lock is released and its destructor cannot hold up readers.
        std::shared_ptr<Object> previous;
        {
            std::lock_guard<std::mutex> guard(lock);
            previous = std::move(current);
            current = std::move(object);
        }
    }
    std::shared_ptr<Object> load() {
        std::lock_guard<std::mutex> guard(lock);
        return current;
    }

private:
    std::mutex lock;
    std::shared_ptr<Object> current;
};

Published<Accounts>& currentAccounts = *new Published<Accounts>;
Published<WriterQueues>& currentWriterQueues = *new Published<WriterQueues>;
Published<Store>& currentStore = *new Published<Store>;

}  // namespace

void RuntimeObjects::initialise() {
    // Without this, a configuration error would leave earlier objects in place, because rebuild
    // keeps them in that case.
    clear();
    reloadAndRebuild();
}

void RuntimeObjects::rebuild(const Config& config) {
    if (config.errorLevel > 99) {
        Log::instance().log(2, "RuntimeObjects::rebuild(): configuration error, objects kept");
        return;
    }
    // The objects keep the snapshot they were built for.
    std::shared_ptr<const Config> snapshot = Config::current();
    // A configuration other than the published one belongs to the caller, so the objects get a
    // copy they can share and keep.
    if (snapshot.get() != &config)
        snapshot = config.copy();
    currentWriterQueues.store(std::make_shared<WriterQueues>(snapshot));
    try {
        currentStore.store(std::make_shared<Store>(snapshot));
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(1, "Store: %s", owned->message.cstr());
        // The old store is dropped and not kept beside queues built for another configuration; the
        // accounts are still rebuilt.
        currentStore.store(nullptr);
    }
    currentAccounts.store(std::make_shared<Accounts>(config.accountsFile.str()));
}

void RuntimeObjects::reloadAndRebuild() {
    // The returned pointer lives until the end of this statement, so the reference stays usable
    // throughout the rebuild.
    rebuild(*Config::reloadPublished());
}

std::shared_ptr<Accounts> RuntimeObjects::accounts() {
    return currentAccounts.load();
}

std::shared_ptr<WriterQueues> RuntimeObjects::writerQueues() {
    return currentWriterQueues.load();
}

std::shared_ptr<Store> RuntimeObjects::store() {
    return currentStore.load();
}

void RuntimeObjects::clear() {
    currentAccounts.store(nullptr);
    currentStore.store(nullptr);
    currentWriterQueues.store(nullptr);
}
