// The daemon's side of the privileged helper DvlrootGate: one function per
// mode building the command (not started), and the reading of the lines the
// IDE survey prints.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/Process.h"

class RootGate {
public:
    // "-listIDEDevices": one line per IDE device.
    static std::unique_ptr<Process> listIdeDevices(const std::string& gatePath);
    // "-prepareDevice dev=NODE uid=N": makes the node readable and writable for `uid`.
    static std::unique_ptr<Process> prepareDevice(const std::string& gatePath,
                                                  const std::string& node, int uid);
    // "-scsi": asks the kernel to rescan the SCSI buses.
    static std::unique_ptr<Process> rescanScsi(const std::string& gatePath);
    // "-pam": reads the user name and the password, one line each, from its input.
    static std::unique_ptr<Process> authenticate(const std::string& gatePath);

    // One line of the IDE survey: device path, media, driver.
    struct IdeDevice {
        std::string path;
        std::string media;
        std::string driver;
        // A CD or DVD drive driven by ide-cd, which cdrecord reaches only
        // through the ATAPI interface or the ide-scsi driver.
        bool isIdeCdrom() const;
        // "hdc=ide-scsi" for /dev/hdc: the kernel parameter that puts the
        // drive under ide-scsi.
        std::string kernelParameter() const;
    };
    // Nothing when the line has fewer than three words.
    static std::optional<IdeDevice> parseIdeLine(const char* line);
};
