/*
 * Prepares and removes what the gate tests need on the real system: paths, a local user, a lock
 * between test processes and a set-user-id copy of the gate. The scoped classes create or take
 * over their object in the constructor and clean up in the destructor, so a failing test still
 * tidies up. ScopedUser and PamServiceLock throw when they cannot be set up, whereas SetUidGate
 * records a reason, which a test must look at before it uses command().
 */
#include "GateTestSupport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "support/TestSupport.h"

namespace gatetest {

std::string gatePath() {
    return testsupport::binPath("DvlrootGate");
}

bool runningAsRoot() {
    return geteuid() == 0;
}

bool haveProgram(const std::string& program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (access((dir + program).c_str(), X_OK) == 0)
            return true;
    return false;
}

FileRights rightsOf(const std::string& path) {
    FileRights rights;
    struct stat st;
    // On failure the ids stay 0, which would read as root, so callers must look at exists first.
    if (lstat(path.c_str(), &st) != 0)
        return rights;
    rights.exists = true;
    rights.uid = st.st_uid;
    rights.gid = st.st_gid;
    rights.mode = st.st_mode;
    return rights;
}

std::string uniqueDevName(const std::string& suffix) {
    return "/dev/dravnel-test-" + std::to_string(getpid()) + "-" + suffix;
}

ScopedPath::~ScopedPath() {
    // unlink refuses a directory, and rmdir then removes it only if it is empty.
    if (unlink(path_.c_str()) != 0)
        rmdir(path_.c_str());
}

ScopedUser::ScopedUser(std::string name, const std::string& password) : name_(std::move(name)) {
    auto added = testsupport::runProgram(
        {"/usr/sbin/useradd", "-M", "-s", "/usr/sbin/nologin", "-c", "Dravnel gate test", name_});
    if (added.status != 0)
        throw std::runtime_error("useradd failed: " + added.err);
    // The password goes through standard input because a command line shows up in the process
    // list.
    auto set = testsupport::runProgram({"/usr/sbin/chpasswd"}, name_ + ":" + password + "\n");
    if (set.status != 0) {
        // A constructor that throws never gets its destructor run, so the new user is removed
        // here.
        testsupport::runProgram({"/usr/sbin/userdel", name_});
        throw std::runtime_error("chpasswd failed: " + set.err);
    }
}

ScopedUser::~ScopedUser() {
    testsupport::runProgram({"/usr/sbin/userdel", "-f", name_});
}

PamServiceLock::PamServiceLock()
    : fd(open("/tmp/dravnel-pam-tests.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd < 0)
        throw std::runtime_error("cannot open the PAM test lock");
    // A signal can interrupt the wait for the lock; it is then simply taken up again.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

PamServiceLock::~PamServiceLock() {
    // Closing the descriptor releases the lock; the file itself stays for the next test.
    close(fd);
}

SetUidGate::SetUidGate() {
    if (!runningAsRoot()) {
        reason = "a set-user-id root copy needs root";
        return;
    }
    if (!haveProgram("setpriv")) {
        reason = "setpriv is missing";
        return;
    }
    struct statvfs fs;
    if (statvfs(dir.path().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID)) {
        reason = dir.path() + " ignores set-user-id bits";
        return;
    }
    const std::string copy = dir / "DvlrootGate";
    std::filesystem::copy_file(gatePath(), copy);
    // The owner is set before the mode because chown can clear the set-user-id bit. The directory
    // is opened up so that nobody can reach the copy.
    if (chown(copy.c_str(), 0, 0) != 0 || chmod(copy.c_str(), 04755) != 0 ||
        chmod(dir.path().c_str(), 0755) != 0) {
        reason = "cannot make the set-user-id copy";
        return;
    }
    // Without a mode the gate answers with its usage status 2.
    auto probe = testsupport::runProgram(command({}));
    if (probe.status != 2)
        reason = "cannot run the copy as nobody: " + probe.err;
}

std::vector<std::string> SetUidGate::command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> line{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", dir / "DvlrootGate"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

}  // namespace gatetest
