#include "protocol/AccountLogin.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "accounts/Accounts.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/SecretText.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/NameRules.h"
#include "protocol/RuntimeObjects.h"

void AccountLogin::verify(const std::string& name, const std::string& password) {
    if (password.empty())
        throw new Exception("Invalid password.");
    if (Config::current()->active().PAM()) {
        authenticateWithPam(name, password);
        return;
    }
    const std::shared_ptr<Accounts> accounts = RuntimeObjects::accounts();
    if (!accounts)
        throw new Exception("Internal error: no accounts");
    accounts->checkPassword(name.c_str(), password.c_str());
}

void AccountLogin::authenticateWithPam(const std::string& name, const std::string& password) {
    Log& log = Log::instance();
    log.debug("PAM4Dravnel", "<%s>", name.c_str());
    // The gate reads one line each; a line feed would shift what it checks.
    if (NameRules::hasControlCharacter(name.c_str()) ||
        NameRules::hasControlCharacter(password.c_str()))
        throw new Exception("Could not authenticate with PAM");

    Process gate(Config::current()->active().rootGatePath().cstr());
    gate.addArg("-pam");
    gate.start(nullptr, false);
    {
        const SecretText input(name + "\n" + password + "\n");
        gate.writeAllInput(input.get().data(), input.get().size(),
                           ConnectionLimits::kPamLineTimeout);
    }
    gate.closeInput();
    bool authenticated = false;
    while (const char* line = gate.nextLine(ConnectionLimits::kPamLineTimeout)) {
        log.log(3, SecretText::masked(line, password));
        authenticated = authenticated || strstr(line, "authenticated");
    }
    if (gate.getResult() != 0 || !authenticated)
        throw new Exception("Could not authenticate with PAM");
}
