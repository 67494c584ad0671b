// The device modes of DvlrootGate: the IDE survey, handing a drive's device
// node to the daemon's user, and the SCSI bus rescan.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CancelWatch.h"
#include "GateModes.h"

namespace {

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

GateStatus refuse(GateStatus status, const std::string& path, const char* why) {
    fprintf(stderr, "DvlrootGate: refused %s: %s\n", path.c_str(), why);
    return status;
}

// The first line of a small kernel file without its line end; empty when the
// file cannot be read.
std::string firstLine(const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    if (!file)
        return "";
    char buffer[256];
    std::string line;
    if (fgets(buffer, sizeof buffer, file))
        line = buffer;
    fclose(file);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

std::string firstWord(const std::string& text) {
    return text.substr(0, text.find_first_of(" \t"));
}

// Sorted names of the entries of a directory that begin with `prefix`.
std::vector<std::string> entriesStartingWith(const char* directory, const char* prefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory);
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind(prefix, 0) == 0 && name.find('/') == std::string::npos)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// True when the node's device numbers belong to a CD or DVD drive: a SCSI
// device of type 5 (CD/DVD) or 4 (WORM), reached through its sr block node or
// its sg character node, or an IDE drive whose media is "cdrom".
bool isOpticalDrive(const struct stat& st) {
    std::string sysfs = std::string(S_ISBLK(st.st_mode) ? "/sys/dev/block/" : "/sys/dev/char/") +
                        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::string scsiType = firstLine(sysfs + "/device/type");
    if (scsiType == "5" || scsiType == "4")
        return true;
    if (!S_ISBLK(st.st_mode))
        return false;
    const std::string key = "DEVNAME=";
    FILE* uevent = fopen((sysfs + "/uevent").c_str(), "re");
    if (!uevent)
        return false;
    std::string name;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, uevent)) {
        std::string line = buffer;
        if (line.rfind(key, 0) == 0)
            name = line.substr(key.size(), line.find('\n') - key.size());
    }
    fclose(uevent);
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return false;
    return firstLine("/proc/ide/" + name + "/media") == "cdrom";
}

// Only a plain absolute name below /dev: no empty, "." or ".." component and
// no trailing "/", so the name cannot step out of /dev or alias another node.
bool isPlainDevName(const std::string& path) {
    if (path.rfind("/dev/", 0) != 0 || path.size() == 5 || path.back() == '/')
        return false;
    size_t start = 5;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool parseUserId(const std::string& text, uid_t& uid) {
    if (text.empty() || text.size() > 10)
        return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    if (value >= 0xFFFFFFFFull)
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

GateStatus listIDEDevices() {
    for (const std::string& name : entriesStartingWith("/proc/ide", "hd")) {
        std::string media = firstWord(firstLine("/proc/ide/" + name + "/media"));
        std::string driver = firstWord(firstLine("/proc/ide/" + name + "/driver"));
        if (media.empty() || driver.empty())
            continue;
        printf("/dev/%s %s %s\n", name.c_str(), media.c_str(), driver.c_str());
    }
    return GateDone;
}

GateStatus prepareDevice(const std::string& path, uid_t uid, uid_t callerUid) {
    if (callerUid != 0 && uid != callerUid) {
        fprintf(stderr, "DvlrootGate: refused uid=%lu: only the caller's own user id %lu\n",
                static_cast<unsigned long>(uid), static_cast<unsigned long>(callerUid));
        return GateUserIdRefused;
    }
    if (!isPlainDevName(path))
        return refuse(GatePathRefused, path, "not a plain name below /dev/");
    struct stat named;
    if (lstat(path.c_str(), &named) != 0)
        return refuse(GatePathRefused, path, strerror(errno));
    if (S_ISLNK(named.st_mode))
        return refuse(GatePathRefused, path, "a symbolic link");
    if (!S_ISCHR(named.st_mode) && !S_ISBLK(named.st_mode))
        return refuse(GatePathRefused, path, "not a device node");
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved) || path != resolved)
        return refuse(GatePathRefused, path, "reached through a symbolic link");
    if (callerUid != 0 && !isOpticalDrive(named))
        return refuse(GatePathRefused, path, "not a CD or DVD drive");

    // Work on the descriptor, so the node checked above is the node changed.
    Descriptor node(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (node.get() < 0) {
        fprintf(stderr, "DvlrootGate: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return GateFailed;
    }
    struct stat opened;
    if (fstat(node.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || opened.st_rdev != named.st_rdev ||
        (opened.st_mode & S_IFMT) != (named.st_mode & S_IFMT))
        return refuse(GatePathRefused, path, "changed while it was checked");
    // Owner read and write; the group keeps its rights (often "cdrom"); others lose theirs.
    mode_t mode = 0600 | (opened.st_mode & 0060);
    if (fchown(node.get(), uid, static_cast<gid_t>(-1)) != 0 || fchmod(node.get(), mode) != 0) {
        fprintf(stderr, "DvlrootGate: cannot give %s to uid %lu: %s\n", path.c_str(),
                static_cast<unsigned long>(uid), strerror(errno));
        return GateFailed;
    }
    printf("DvlrootGate: %s prepared for uid %lu (mode %04o)\n", path.c_str(),
           static_cast<unsigned long>(uid), static_cast<unsigned>(mode));
    return GateDone;
}

GateStatus rescanScsi() {
    CancelWatch cancelWatch;
    GateStatus status = GateDone;
    std::vector<std::string> hosts = entriesStartingWith("/sys/class/scsi_host", "host");
    if (hosts.empty())
        printf("DvlrootGate: no SCSI hosts\n");
    for (const std::string& host : hosts) {
        std::string scan = "/sys/class/scsi_host/" + host + "/scan";
        Descriptor file(open(scan.c_str(), O_WRONLY | O_CLOEXEC));
        static const char everything[] = "- - -";
        if (file.get() < 0 || write(file.get(), everything, sizeof everything - 1) < 0) {
            fprintf(stderr, "DvlrootGate: cannot rescan %s: %s\n", host.c_str(), strerror(errno));
            status = GateFailed;
            continue;
        }
        printf("DvlrootGate: rescanned %s\n", host.c_str());
    }
    return status;
}
