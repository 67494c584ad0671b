// The dvd+rw-mediainfo personality: the inquiry, "Mounted Media:", disc
// status and one "READ TRACK INFORMATION" block per track, laid out as
// dvd+rw-mediainfo 7.1 prints them.
#pragma once

#include <string>
#include <vector>

namespace drivesim {

class DriveStore;

class MediaInfoTool {
public:
    explicit MediaInfoTool(DriveStore& store) : store(store) {}
    int run(const std::vector<std::string>& args);

private:
    DriveStore& store;
};

}  // namespace drivesim
