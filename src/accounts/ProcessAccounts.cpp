/*
 * Finds or makes the Accounts object under a lock that guards only the map; the path is read on
 * each call, so a changed setting yields another object.
 */
#include "accounts/ProcessAccounts.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "accounts/Accounts.h"
#include "config/Config.h"

Accounts& processAccounts() {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<Accounts>> byPath;
    const std::string path = Config::instance().accountsFile.str();
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<Accounts>& accounts = byPath[path];
    if (!accounts)
        accounts = std::make_unique<Accounts>(path);
    return *accounts;
}
