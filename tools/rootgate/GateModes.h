// The four modes of DvlrootGate, the privileged helper the daemon starts for
// the few operations that need root rights. Each mode prints its result lines
// on standard output, its complaints on standard error, and returns the exit
// status of the program.
#pragma once

#include <sys/types.h>

#include <string>

// Exit statuses; every refusal has its own, so a caller's log tells them apart.
enum GateStatus {
    GateDone = 0,
    GateUsage = 2,             // unknown mode, missing, repeated or malformed arguments
    GatePathRefused = 3,       // the dev= path is not a device node the gate may touch
    GateUserIdRefused = 4,     // the uid= value is malformed or not the caller's own
    GateFailed = 5,            // a system call failed, or PAM could not be started
    GateNotAuthenticated = 6,  // PAM refused the user name and password
    GateCancelled = 7,         // the caller asked the gate to stop (cancel file)
};

// Reads a user id written as decimal digits only, at most 4294967294
// ((uid_t)-1 means "no change" to chown and is never a user). False otherwise.
bool parseUserId(const std::string& text, uid_t& uid);

// Prints "path media driver" for every IDE device in /proc/ide, nothing when
// the kernel has no /proc/ide.
GateStatus listIDEDevices();

// Makes the device node `path` readable and writable for `uid`. `callerUid`
// is the real user id of whoever started the gate: a caller other than root
// may only ask for its own user id and only for a CD or DVD drive.
GateStatus prepareDevice(const std::string& path, uid_t uid, uid_t callerUid);

// Asks the kernel to rescan every SCSI host.
GateStatus rescanScsi();

// Reads a user name line and a password line from standard input and checks
// them with the PAM service "PAM4Dravnel". Prints a line with "authenticated"
// only on success.
GateStatus authenticateWithPam();
