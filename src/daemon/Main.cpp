#include "daemon/Main.h"

#include <cstring>

#include "accounts/PasswordTool.h"
#include "daemon/Daemon.h"

namespace {

bool endsWith(const char* text, const char* suffix) {
    size_t n = strlen(text), m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

}  // namespace

int dravnelMain(int argc, char** argv) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "Dravnel";
    // The program name chooses the mode; a full path works too.
    if (endsWith(name, "Dvlpasswd"))
        return PasswordTool::runPasswdTool(argc, argv);
    if (endsWith(name, "Dvluseradd"))
        return PasswordTool::runUseraddTool(argc, argv);
    if (endsWith(name, "Dvluserdel"))
        return PasswordTool::runUserdelTool(argc, argv);
    Daemon daemon;
    if (!daemon.parseArguments(argc, argv))
        return 0;
    return daemon.run();
}
