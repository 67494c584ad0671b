// The dvd+rw-format personality: formats a DVD+RW, DVD-RW (to restricted
// overwrite) or DVD-RAM, or blanks a DVD-RW (-blank). Progress is redrawn with
// backspaces ("* formatting 12.3|"), as the real tool does without -gui.
#pragma once

#include <string>
#include <vector>

namespace drivesim {

class DriveStore;

class DvdFormatTool {
public:
    explicit DvdFormatTool(DriveStore& store) : store(store) {}
    int run(const std::vector<std::string>& args);

private:
    DriveStore& store;
};

}  // namespace drivesim
