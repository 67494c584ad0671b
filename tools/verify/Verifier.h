// Compares a disc with what was written to it and reports on standard output:
// "N MB, E errors" whenever the megabytes compared so far (N, 2^20 bytes)
// grow, one "error: ..." line per difference (E counts them), and at the end
// "verify finished: E errors" or "verify cancelled".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CancelCheck.h"
#include "IsoTree.h"

class DiscDevice;

class Verifier {
public:
    // `maxSpeed` above 0 limits the drives' reading speed (times CD speed).
    explicit Verifier(int maxSpeed) : maxSpeed(maxSpeed) {}

    // SOURCE a directory: every file below it against the file of the same
    // path in the last session's file system on `device`. SOURCE a plain file
    // (an image): its bytes against the disc's first bytes. SOURCE a device
    // node (the master of a copy): its data track against the disc's.
    // Returns the exit status: 0 only when no difference was found.
    int run(const std::string& source, const std::string& device);

    // Prints the identification texts of the volume descriptor at block
    // `start` + 16 of `device`, among them "preparer ID = ...".
    static int readISOHeader(const std::string& start, const std::string& device);

private:
    int compareTree(const std::string& source, DiscDevice& disc);
    int compareData(DiscDevice& source, DiscDevice& disc);
    void compareDirectory(const std::string& source, const std::string& relative,
                          const IsoTree& tree, DiscDevice& disc);
    void compareEntry(const std::string& source, const std::string& relative, const IsoTree& tree,
                      DiscDevice& disc);
    void compareFile(const std::string& file, const std::string& relative,
                     const IsoTree::Entry& entry, DiscDevice& disc);
    static std::unique_ptr<IsoTree> lastSession(DiscDevice& disc);
    static int64_t rootDirectoryBlock(const std::vector<char>& descriptor);

    void error(const std::string& text);
    // Counts `bytes` as compared and prints progress; false when cancelled.
    bool advance(int64_t bytes);
    bool stopped() { return cancel.requested(); }
    int finish();

    const int maxSpeed;
    CancelCheck cancel;
    int errors = 0;
    int64_t compared = 0;
    int64_t lastMb = -1;
    std::vector<char> sourceBuffer = std::vector<char>(kChunk);
    std::vector<char> discBuffer = std::vector<char>(kChunk);
    static constexpr size_t kChunk = 1024 * 1024;
};
