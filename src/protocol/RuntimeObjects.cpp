#include "protocol/RuntimeObjects.h"

#include <atomic>

#include "accounts/Accounts.h"
#include "config/Config.h"
#include "foundation/Log.h"

namespace {

// Replaced as a whole; readers take their own reference.
std::atomic<std::shared_ptr<Accounts>> currentAccounts;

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
    currentAccounts.store(std::make_shared<Accounts>(config.accountsFile.str()));
}

void RuntimeObjects::reloadAndRebuild() {
    rebuild(*Config::reloadPublished());
}

std::shared_ptr<Accounts> RuntimeObjects::accounts() {
    return currentAccounts.load();
}

void RuntimeObjects::clear() {
    currentAccounts.store(nullptr);
}
