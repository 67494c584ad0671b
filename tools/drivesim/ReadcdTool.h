// The readcd personality: copies sectors of the disc (sectors=A-B, end
// exclusive) to a file or to standard output (f=-); messages go to standard
// error, as readcd prints them. As readom it plays Debian's cdrkit readom
// 1.1.11 (Debian ships no readcd): its version and help texts, cdrkit's SCSI
// error form and exit status 2 when the drive cannot be opened.
#pragma once

#include <string>
#include <vector>

#include "ScsiReport.h"

namespace drivesim {

class DriveStore;

class ReadcdTool {
public:
    enum class Flavour { Readcd, Readom };

    ReadcdTool(DriveStore& store, std::string program, Flavour flavour = Flavour::Readcd);
    int run(const std::vector<std::string>& args);

private:
    void message(const std::string& text) const;
    void printReadomUsage() const;
    // The drive cannot be opened; the exit status.
    int openFailure(const std::string& dev, const std::string& reason) const;
    DriveStore& store;
    std::string program;
    Flavour flavour;
    ScsiReport scsi;
};

}  // namespace drivesim
