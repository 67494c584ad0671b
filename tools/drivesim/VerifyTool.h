// The verify program in simulation (Dvlverify-dummy). Two modes:
//   -readISOHeader START NODE   prints "preparer ID = ..." (and the other
//                               identifiers) of the session at block START
//   [maxSpeed=N] SOURCE NODE    compares the last session on the disc in NODE
//                               with SOURCE: a data directory (file by file,
//                               through the disc's ISO 9660 tree), an image
//                               file, or the device node of another drive (the
//                               master of a copy), block by block.
// Progress lines read "N MB, E errors"; each difference is an "error: ..."
// line. A SIGTERM or the file /tmp/Dvlcancel-PID stops the comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drivesim {

class DiscFile;
class DriveStore;

class VerifyTool {
public:
    explicit VerifyTool(DriveStore& store) : store(store) {}
    int run(const std::vector<std::string>& args);

private:
    int readHeader(const std::string& start, const std::string& node);
    int verify(const std::string& source, const std::string& node, int maxSpeed);
    // Counts compared bytes, prints progress and paces the comparison.
    bool progress(int64_t bytes);
    bool cancelled() const;
    void error(const std::string& text);

    DriveStore& store;
    double blocksPerSecond = 75.0 * 16;
    int64_t compared = 0;
    int64_t lastMb = -1;
    int errors = 0;
};

}  // namespace drivesim
