/*
 * Builds the command lines for the privileged helper and reads its device listing. The caller owns
 * the returned Process and has to run it; the lines of a listIdeDevices() run go through
 * parseIdeLine(), whose result answers isIdeCdrom() and kernelParameter().
 */
#include "config/RootGate.h"

#include <vector>

#include "foundation/StringTokenizer.h"

std::unique_ptr<Process> RootGate::listIdeDevices(const std::string& gatePath) {
    auto process = std::make_unique<Process>(gatePath.c_str());
    process->addArg("-listIDEDevices");
    return process;
}

std::unique_ptr<Process> RootGate::prepareDevice(const std::string& gatePath,
                                                 const std::string& node, int uid) {
    auto process = std::make_unique<Process>(gatePath.c_str());
    process->addArg("-prepareDevice");
    process->addArg("dev=%s", node.c_str());
    process->addArg("uid=%d", uid);
    return process;
}

std::unique_ptr<Process> RootGate::rescanScsi(const std::string& gatePath) {
    auto process = std::make_unique<Process>(gatePath.c_str());
    process->addArg("-scsi");
    return process;
}

std::unique_ptr<Process> RootGate::authenticate(const std::string& gatePath) {
    auto process = std::make_unique<Process>(gatePath.c_str());
    process->addArg("-pam");
    return process;
}

bool RootGate::IdeDevice::isIdeCdrom() const {
    // Only the first six characters of the driver are compared, so "ide-cd" and "ide-cdrom" both
    // pass.
    return media == "cdrom" && driver.compare(0, 6, "ide-cd") == 0;
}

std::string RootGate::IdeDevice::kernelParameter() const {
    size_t slash = path.rfind('/');
    // Without a slash the whole path is used, so "hdc" gives "hdc=ide-scsi" just as "/dev/hdc"
    // does.
    return (slash == std::string::npos ? path : path.substr(slash + 1)) + "=ide-scsi";
}

std::optional<RootGate::IdeDevice> RootGate::parseIdeLine(const char* line) {
    // /dev/hdc cdrom ide-cdrom
    std::vector<std::string> words = StringTokenizer::words(line);
    if (words.size() < 3)
        return std::nullopt;
    // Words after the third are ignored.
    return IdeDevice{words[0], words[1], words[2]};
}
