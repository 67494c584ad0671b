// The readcd personality: copies sectors of the disc (sectors=A-B, end
// exclusive) to a file or to standard output (f=-); messages go to standard
// error, as readcd prints them.
#pragma once

#include <string>
#include <vector>

#include "ScsiReport.h"

namespace drivesim {

class DriveStore;

class ReadcdTool {
public:
    ReadcdTool(DriveStore& store, std::string program);
    int run(const std::vector<std::string>& args);

private:
    void message(const std::string& text) const;
    DriveStore& store;
    std::string program;
    ScsiReport scsi;
};

}  // namespace drivesim
