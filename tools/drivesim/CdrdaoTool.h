// The cdrdao personality: "copy" (also on the fly) of the first session of
// the disc in the source drive to a blank disc in the target drive, written
// disc-at-once and closed; "scanbus" lists the drives. Messages go to
// standard error as cdrdao 1.2 prints them.
#pragma once

#include <string>
#include <vector>

#include "ScsiReport.h"

namespace drivesim {

class DriveStore;
struct DriveState;

class CdrdaoTool {
public:
    explicit CdrdaoTool(DriveStore& store);
    int run(const std::vector<std::string>& args);

private:
    int copy(const std::vector<std::string>& args);
    void deviceLines(const std::string& dev, const DriveState& drive,
                     const std::string& driver) const;
    DriveStore& store;
    ScsiReport scsi;
};

}  // namespace drivesim
