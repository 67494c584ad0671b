// Who the client is: login against the accounts file or through PAM, the
// account commands, and the anonymous identity made from the client's words.
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "accounts/Accounts.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/SecretText.h"
#include "foundation/Process.h"
#include "foundation/RandomText.h"
#include "protocol/AccountLogin.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/Mailer.h"
#include "protocol/NameRules.h"
#include "protocol/RuntimeObjects.h"

namespace {

constexpr const char* kMailSubject = "Lumacast Account";

// The daemon's accounts object, held for the whole command so that a
// rebuild meanwhile does not pull it away.
std::shared_ptr<Accounts> currentAccounts() {
    std::shared_ptr<Accounts> accounts = RuntimeObjects::accounts();
    if (!accounts)
        throw new Exception("Internal error: no accounts");
    return accounts;
}

}  // namespace

// ---- Checks and the new password.

// ---- The outside programs.

bool Connection::mailPassword(const char* address, const char* user, const char* password) {
    // The message goes on the mail program's standard input, never on its
    // command line; a program that hangs is ended after the time limit.
    const SecretText message(std::string("User: ") + user + ", Password: " + password + "\n");
    return Mailer::send(kMailSubject, address, message.get(), [&](const std::string& line) {
        Log::instance().log(3, SecretText::masked(line, password));
    });
}

// ---- The commands.

void Connection::commandLogin(const Words& words) {
    if (words.count != 3)
        throw new Exception("error in command");
    // Older clients log in without an account.
    if (options.protocolLevel <= 2) {
        replyOK("LOGIN completed");
        return;
    }
    const char* name = words.word[1];
    const char* password = words.word[2];
    try {
        verifyLogin(name, password);
    } catch (Exception* e) {
        loginFailed(name);
        throw e;
    }
    replyOK("LOGIN completed");
}

void Connection::loginFailed(const char* name) {
    // Guessing is slowed down after a few attempts and ended after more.
    ++failedLogins;
    Log::instance().logf(2, "login failed for <%s> from %s (%d on this connection)", name,
                         client.peerAddress.c_str(), failedLogins);
    ConnectionLimits::waitAfterFailedLogin(failedLogins);
    if (failedLogins >= ConnectionLimits::kLoginFailuresBeforeEnd)
        quitRequested = true;
}

void Connection::verifyLogin(const char* name, const char* password) {
    std::string form;
    if (!*password)
        throw new Exception("Invalid password.");
    AccountLogin::verify(name, password);
    if (Config::current()->active().PAM()) {
        form = Accounts::storedForm(password);
    } else {
        const std::shared_ptr<Accounts> accounts = currentAccounts();
        char stored[1024], email[1024];
        std::lock_guard<std::mutex> guard(accounts->getMutex());
        accounts->getByID(name, stored, email, sizeof stored);
        form = stored;
    }
    client.userId = name;
    client.passwordHash = form;
}

void Connection::commandChangePassword(const Words& words) {
    if (words.count != 2)
        throw new Exception("error in command");
    requireLogin();
    currentAccounts()->setPassword(client.userId->c_str(),
                                   Accounts::storedForm(words.word[1]).c_str());
    replyOKText("");
}

void Connection::commandNewAccount(const Words& words) {
    if (words.count != 3)
        throw new Exception("error in command");
    if (Config::current()->active().managedAccounts())
        throw new Exception("Ask the admin for an account!");
    const char* name = words.word[1];
    const char* address = words.word[2];
    NameRules::checkNewAccountName(name);
    NameRules::checkMailAddress(address);

    const SecretText password(NameRules::randomPassword());
    const std::shared_ptr<Accounts> accounts = currentAccounts();
    accounts->addAccount(name, Accounts::storedForm(password.get().c_str()).c_str(), address);
    bool sent = false;
    try {
        sent = mailPassword(address, name, password.get().c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(1, "newAccount: %s", owned->message.cstr());
    }
    if (!sent) {
        accounts->removeAccount(name);
        throw new Exception("Sending an eMail to %s failed.", address);
    }
    replyOK("added");
}

void Connection::commandSystem(const Words& words) {
    if (words.count > 1)
        client.system = words.word[1];
    if (words.count > 2)
        client.systemDetail = words.word[2];
    replyOKText("");
}

void Connection::commandUser(const Words& words) {
    if (words.count > 1 && strcasecmp(words.word[1], "noID") != 0)
        client.id = words.word[1];
    if (words.count > 2)
        client.userName = words.word[2];
    if (!client.userId) {
        // The anonymous identity; a later login replaces it.
        std::string identity = NameRules::shown(client.system) + "-";
        if (client.id)
            identity += *client.id + "-";
        identity += NameRules::shown(client.userName);
        client.userId = identity.substr(0, kLineSize - 1);
    }
    replyOKText("");
}
