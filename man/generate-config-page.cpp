// Prints dravnel-config(5) from the daemon's item table: the build runs it
// to make the installed page. Usage: generate-config-page DATE
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/Config.h"
#include "config/ConfigManual.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s DATE\n", argv[0]);
        return 2;
    }
    // The defaults of an installed machine, not of this build's environment.
    for (const char* variable : {"CONFIGDIR", "DravnelConfig", "BINDIR", "TOOLSDIR", "EXPORTDIR",
                                 "HTTPDIR", "LOGDIR", "PROJECTSDIR", "SPOOLDIR"})
        unsetenv(variable);
    const Config config;
    fputs(ConfigManual::page(config, argv[1]).c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
