// The terminal tools of the executable started as Dvlpasswd (change a
// password), Dvluseradd (add a user, or list them with --list) or Dvluserdel
// (remove a user). They read a password from standard input (prompting only
// a terminal), print to standard output and return the process exit status;
// --help or -h prints the usage and returns 0.
#pragma once

#include <cstddef>
#include <string>

class PasswordTool {
public:
    // Dvlpasswd <userid>: 0 on success, 1 on a usage error or a failure.
    static int runPasswdTool(int argc, char** argv);
    // Dvluseradd <userid> | --list: 0 on success, 1 on a usage error or a failure.
    static int runUseraddTool(int argc, char** argv);
    // Dvluserdel <userid>: every record of the user removed; "Unknown user."
    // and 1 when there is none.
    static int runUserdelTool(int argc, char** argv);

    // "$CONFIGDIR/accounts" when CONFIGDIR is set, else "/etc/Dravnel/accounts".
    static std::string accountsPath();
    // One line of standard input without its line feed (at most kMaxLineKept
    // characters of it); echo is off while a terminal is read. The tools cut
    // it to Accounts::kMaxPasswordLength and say so on standard error.
    static std::string readPassword();

    static constexpr size_t kMaxLineKept = 1023;
};
