// The terminal tools of the executable started as Dvlpasswd (change a
// password) or Dvluseradd (add a user). They read the password from standard
// input, print to standard output and return the process exit status.
#pragma once

#include <string>

class PasswordTool {
public:
    // Dvlpasswd <userid>: 0 on success, 1 on a usage error or a failure.
    static int runPasswdTool(int argc, char** argv);
    // Dvluseradd <userid>: 0 on success, 1 on a usage error or a failure.
    static int runUseraddTool(int argc, char** argv);

    // "$CONFIGDIR/accounts" when CONFIGDIR is set, else "/etc/Dravnel/accounts".
    static std::string accountsPath();
    // One line of standard input, at most 19 characters, without its line
    // feed; echo is off while a terminal is read.
    static std::string readPassword();

    static constexpr int kMaxPasswordLength = 19;
};
