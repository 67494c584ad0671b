// Helpers of the DvlrootGate tests: throwaway device nodes below /dev, a
// throwaway local user, and the owner and mode of a file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace gatetest {

// The built gate.
std::string gatePath();

bool runningAsRoot();
// True when `program` is an executable file in /usr/sbin, /usr/bin, /sbin or /bin.
bool haveProgram(const std::string& program);

// Owner, group and mode (with the file type) of a path, not following a link.
struct FileRights {
    bool exists = false;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const FileRights&) const = default;
};
FileRights rightsOf(const std::string& path);

// A name for a test object below /dev that no other test run uses.
std::string uniqueDevName(const std::string& suffix);

// Removes a path (file, node, link or empty directory) when it goes out of scope.
class ScopedPath {
public:
    explicit ScopedPath(std::string path) : path_(std::move(path)) {}
    ~ScopedPath();
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A local user with a password, created with useradd and chpasswd and
// removed with userdel (its group with it).
class ScopedUser {
public:
    ScopedUser(std::string name, const std::string& password);
    ~ScopedUser();
    ScopedUser(const ScopedUser&) = delete;
    ScopedUser& operator=(const ScopedUser&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Held by every test that uses the PAM service file: those tests change or
// create /etc/pam.d/pam4dravnel and may run at the same time.
class PamServiceLock {
public:
    PamServiceLock();
    ~PamServiceLock();
    PamServiceLock(const PamServiceLock&) = delete;
    PamServiceLock& operator=(const PamServiceLock&) = delete;

private:
    int fd;
};

// A set-user-id root copy of the gate in a directory of its own, run as the
// user nobody: the way the daemon runs the installed gate.
class SetUidGate {
public:
    SetUidGate();
    // Why the copy cannot be used here (no setpriv, a nosuid file system, not
    // root); empty when it can.
    const std::string& unusableReason() const { return reason; }
    // The command line that runs the copy as nobody with these arguments.
    std::vector<std::string> command(const std::vector<std::string>& arguments) const;

private:
    testsupport::TempDir dir;
    std::string reason;
};

}  // namespace gatetest
