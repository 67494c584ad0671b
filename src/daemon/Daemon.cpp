#include "daemon/Daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon/Log.h"
#include "daemon/SignalHandlers.h"
#include "daemon/Version.h"
#include "foundation/Exception.h"
#include "foundation/StringBuffer.h"
#include "foundation/Thread.h"

void Daemon::printUsage(const char* programName) {
    printf("%s%s %s\n", version::kName, version::kEdition, version::kNumber);
    printf("Usage: %s [options]\n", programName);
    printf("\t--config=FILE\tthe configuration file to use\n");
    printf("\t--fg\t\tdo not go to the background\n");
    printf("\t--stdout\twrite the log to stdout\n");
    printf("\n");
    fflush(stdout);
}

bool Daemon::parseArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strncmp(arg, "--config=", 9) == 0) {
            configFileName = arg + 9;
        } else if (strcmp(arg, "--fg") == 0) {
            stayInForeground = true;
        } else if (strcmp(arg, "--stdout") == 0) {
            logOnStdout = true;
        } else {
            printUsage(argv[0]);
            return false;
        }
    }
    return true;
}

void Daemon::writePidFile() {
    const char* path = getenv("pidFile");
    if (!path || !*path) path = "/var/run/Dravnel.pid";
    if (FILE* f = fopen(path, "w")) {
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
    }
}

void Daemon::logBanner() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    Log::instance().logf(1, "*** %s%s %s, %04d-%02d-%02d %02d:%02d", version::kName,
                         version::kEdition, version::kNumber, local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    Log::instance().logf(1, "uid = %d, euid = %d, gid = %d, egid = %d", static_cast<int>(getuid()),
                         static_cast<int>(geteuid()), static_cast<int>(getgid()),
                         static_cast<int>(getegid()));
}

int Daemon::run() {
    // The tools the daemon runs must print numbers and messages in the form
    // their parsers expect.
    setenv("LC_ALL", "C", 1);
    signals::blockAsynchronousSignals();

    StringBuffer::warningLog.store(&Log::instance());

    if (!stayInForeground) {
        pid_t child = fork();
        if (child > 0) _exit(0);
        if (child == 0) Thread::afterFork(static_cast<int>(getpid()));
    }
    writePidFile();

    umask(077);
    unsetenv("HOME");

    Log::instance().open(logOnStdout);
    logBanner();

    signals::install();
    for (;;) pause();
}
