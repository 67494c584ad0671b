#include "protocol/RuntimeObjects.h"

#include <atomic>

#include "accounts/Accounts.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Store.h"
#include "protocol/WriterQueues.h"

namespace {

// Replaced as a whole; readers take their own reference.
std::atomic<std::shared_ptr<Accounts>> currentAccounts;
std::atomic<std::shared_ptr<WriterQueues>> currentWriterQueues;
std::atomic<std::shared_ptr<Store>> currentStore;

}  // namespace

void RuntimeObjects::initialise() {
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
    if (snapshot.get() != &config)
        snapshot = config.copy();
    currentWriterQueues.store(std::make_shared<WriterQueues>(snapshot));
    try {
        currentStore.store(std::make_shared<Store>(snapshot));
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(1, "Store: %s", owned->message.cstr());
        currentStore.store(nullptr);
    }
    currentAccounts.store(std::make_shared<Accounts>(config.accountsFile.str()));
}

void RuntimeObjects::reloadAndRebuild() {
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
