// DvlrootGate: the privileged helper of the Dravnel daemon. Installed
// set-user-id root and executable by the daemon's group only; it trusts
// nothing of its caller but the argument words it checks here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "GateModes.h"

namespace {

void printUsage() {
    fputs(
        "Usage: DvlrootGate MODE\n"
        "  -listIDEDevices                list the IDE drives: path, media, driver\n"
        "  -prepareDevice dev=NODE uid=N  make the device node NODE below /dev readable and\n"
        "                                 writable for user id N\n"
        "  -scsi                          ask the kernel to rescan every SCSI host\n"
        "  -pam                           check a user name and a password, one line each on\n"
        "                                 standard input, with the PAM service PAM4Dravnel\n"
        "Exit status: 0 done, 2 usage, 3 path refused, 4 user id refused, 5 failed,\n"
        "6 not authenticated, 7 cancelled\n",
        stderr);
}

GateStatus usageError(const char* why) {
    fprintf(stderr, "DvlrootGate: %s\n", why);
    printUsage();
    return GateUsage;
}

// A set-user-id program started with standard descriptors closed would hand
// them to the first files it opens; point missing ones at /dev/null.
void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", O_RDWR) != fd)
                _exit(GateFailed);
        }
    }
}

// Nothing of the caller's environment reaches the modules (PAM loads plug-ins).
void resetEnvironment() {
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    umask(022);
}

GateStatus runPrepareDevice(const std::vector<std::string>& arguments, uid_t callerUid) {
    std::optional<std::string> device;
    std::optional<std::string> userId;
    for (const std::string& argument : arguments) {
        std::optional<std::string>* slot = nullptr;
        if (argument.rfind("dev=", 0) == 0)
            slot = &device;
        if (argument.rfind("uid=", 0) == 0)
            slot = &userId;
        if (!slot)
            return usageError(("unknown argument " + argument).c_str());
        if (*slot)
            return usageError(("repeated argument " + argument.substr(0, 4)).c_str());
        *slot = argument.substr(4);
    }
    if (!device || device->empty())
        return usageError("-prepareDevice needs dev=NODE");
    if (!userId)
        return usageError("-prepareDevice needs uid=N");
    uid_t uid = 0;
    if (!parseUserId(*userId, uid)) {
        fprintf(stderr, "DvlrootGate: refused uid=%s: not a user id\n", userId->c_str());
        return GateUserIdRefused;
    }
    return prepareDevice(*device, uid, callerUid);
}

GateStatus run(int argc, char** argv, uid_t callerUid) {
    if (argc < 2)
        return usageError("no mode given");
    std::string mode = argv[1];
    std::vector<std::string> arguments(argv + 2, argv + argc);
    if (mode == "-prepareDevice")
        return runPrepareDevice(arguments, callerUid);
    bool known = mode == "-listIDEDevices" || mode == "-scsi" || mode == "-pam";
    if (!known)
        return usageError(("unknown mode " + mode).c_str());
    if (!arguments.empty())
        return usageError((mode + " takes no arguments").c_str());
    if (mode == "-listIDEDevices")
        return listIDEDevices();
    if (mode == "-scsi")
        return rescanScsi();
    return authenticateWithPam();
}

}  // namespace

int main(int argc, char** argv) {
    const uid_t callerUid = getuid();
    openStandardDescriptors();
    resetEnvironment();
    // Lines reach the daemon's log as they are written, even if a cancel ends the gate.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run(argc, argv, callerUid);
}
