// The password check of a login, for callers with or without a protocol
// connection (the browser's job pages): an account of the accounts file,
// or a system account through PAM when the configuration says so. The
// messages are the protocol's ("Invalid password.", "Unknown user.",
// "Could not authenticate with PAM"); throttling is the caller's, by its
// own count (ConnectionLimits::waitAfterFailedLogin).
#pragma once

#include <string>

class AccountLogin {
public:
    // Returns when `password` is right for `name`; raises the refusal
    // otherwise. Blocks while the PAM gate runs (up to its line timeout).
    static void verify(const std::string& name, const std::string& password);
    // Asks the root gate's PAM check; raises "Could not authenticate with
    // PAM". A name or password with a control character never reaches it.
    static void authenticateWithPam(const std::string& name, const std::string& password);
};
