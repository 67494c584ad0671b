#include "daemon/Main.h"

#include <cstring>
#include <string_view>

#include "accounts/PasswordTool.h"
#include "daemon/Daemon.h"

int dravnelMain(int argc, char** argv) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "Dravnel";
    // The program name chooses the mode; a full path works too.
    if (std::string_view(name).ends_with("Dvlpasswd"))
        return PasswordTool::runPasswdTool(argc, argv);
    if (std::string_view(name).ends_with("Dvluseradd"))
        return PasswordTool::runUseraddTool(argc, argv);
    if (std::string_view(name).ends_with("Dvluserdel"))
        return PasswordTool::runUserdelTool(argc, argv);
    Daemon daemon;
    if (!daemon.parseArguments(argc, argv))
        return 0;
    return daemon.run();
}
