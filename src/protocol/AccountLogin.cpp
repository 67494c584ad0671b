#include "protocol/AccountLogin.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "accounts/Accounts.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/RuntimeObjects.h"

namespace {

bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// `line` with every occurrence of `secret` replaced by "xxxx".
std::string masked(std::string line, const std::string& secret) {
    if (secret.empty())
        return line;
    for (size_t at; (at = line.find(secret)) != std::string::npos;)
        line.replace(at, secret.size(), "xxxx");
    return line;
}

// The gate's input, wiped when it is no longer needed.
class SecretLines {
public:
    explicit SecretLines(std::string text) : text(std::move(text)) {}
    ~SecretLines() { explicit_bzero(text.data(), text.size()); }
    SecretLines(const SecretLines&) = delete;
    SecretLines& operator=(const SecretLines&) = delete;
    const std::string& get() const { return text; }

private:
    std::string text;
};

}  // namespace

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
    if (hasControlCharacter(name) || hasControlCharacter(password))
        throw new Exception("Could not authenticate with PAM");

    Process gate(Config::current()->active().rootGatePath().cstr());
    gate.addArg("-pam");
    gate.start(nullptr, false);
    {
        const SecretLines input(name + "\n" + password + "\n");
        gate.writeAllInput(input.get().data(), input.get().size(),
                           ConnectionLimits::kPamLineTimeout);
    }
    gate.closeInput();
    bool authenticated = false;
    while (const char* line = gate.nextLine(ConnectionLimits::kPamLineTimeout)) {
        log.log(3, masked(line, password));
        authenticated = authenticated || strstr(line, "authenticated");
    }
    if (gate.getResult() != 0 || !authenticated)
        throw new Exception("Could not authenticate with PAM");
}
