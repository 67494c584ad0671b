// The growisofs personality: -Z (a new disc) or -M (another session) with an
// image (DEV=IMAGE), zeros (DEV=/dev/zero), a copy of another drive's disc
// (DEV=/other/node) or a data session built by the real image builder named
// by $MKISOFS (default genisoimage) from the remaining options; -dry-run,
// -speed=, -dvd-video, -dvd-compat, -overburn, -use-the-force-luke=...
// Prints growisofs 7.1's lines: "Executing ...", "done/total ( P%)"
// progress, "builtin_dd: ...", the finalizing steps, ":-( ..." errors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drivesim {

class DriveStore;
struct DriveState;

class GrowisofsTool {
public:
    explicit GrowisofsTool(DriveStore& store) : store(store) {}
    int run(const std::vector<std::string>& args);

private:
    struct Request {
        bool append = false;  // -M
        std::string node;     // the target device
        std::string source;   // after "=": an image, /dev/zero or another drive's node
        bool dryRun = false, overburn = false, dvdCompat = false, dummy = false;
        bool notray = false, forceAll = false;
        int speed = 0;
        std::vector<std::string> mkisofsOptions;
    };

    int write(const Request& request, const std::string& driveName);
    static std::string builderPath();

    DriveStore& store;
};

}  // namespace drivesim
