// The daemon's one accounts object, the one the login and account commands use.
#pragma once

class Accounts;

// The accounts object for the configuration's accounts file. Objects are
// kept for the whole run, one per path, so a reference stays valid and all
// users of one file share its mutex.
Accounts& processAccounts();
