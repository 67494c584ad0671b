/*
 * Merges two ways of asking for a stop, SIGTERM and a file in /tmp named after the process id,
 * into one answer to poll. Once given, a yes stays for that object.
 */
#include "CancelCheck.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t terminateRequested = 0;

extern "C" void onTerminate(int) {
    terminateRequested = 1;
}

}  // namespace

CancelCheck::CancelCheck() : path(cancelFilePath()) {
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
}

std::string CancelCheck::cancelFilePath() {
    return "/tmp/Dvlcancel-" + std::to_string(static_cast<long>(getpid()));
}

bool CancelCheck::requested() {
    if (seen || terminateRequested)
        return seen = true;
    struct stat st;
    // lstat does not follow links, so a symbolic link fails S_ISREG.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid == 0 || st.st_uid == getuid())) {
        unlink(path.c_str());
        seen = true;
    }
    return seen;
}
