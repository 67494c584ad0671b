// createImage's answer to an image stream: for every sector a 701 line with
// its number followed by the sector's 2048 raw bytes, for a placeholder file
// one 702 line instead of its sectors, all within the transfer budget. The
// image may come in pieces of any size; the 701 lines and sectors leave in
// batches of about a megabyte, so sending costs a few system calls per
// megabyte rather than several per sector.
#pragma once

#include <functional>
#include <string>

class ImageFraming {
public:
    static constexpr size_t kSectorBytes = 2048;
    static constexpr size_t kBatchBytes = 1024 * 1024;

    // Takes a batch of 701 lines and sectors to the client; throws to stop.
    // It may swap the batch for another, empty string, whose storage then
    // holds the next batch.
    using SendBatch = std::function<void(std::string& batch)>;
    // Sends the 702 line with this text (size, blank, name).
    using SendPlaceholder = std::function<void(const std::string& text)>;

    ImageFraming(int transferLimitMB, SendBatch sendBatch, SendPlaceholder sendPlaceholder);

    // The next bytes of the image. A regular sector beyond the budget throws
    // the transfer-limit Exception, after the sectors before it are sent; a
    // full batch is sent on the way.
    void add(const char* bytes, size_t size);
    // Sends the batched sectors now (before any other line to the client).
    void flush();
    bool pending() const { return !batch.empty(); }
    // Complete sectors seen, placeholder sectors included.
    long long sectors() const { return sectorCount; }

private:
    void addSector(const char* sector);

    const int limitMB;
    long long budgetKB;
    SendBatch sendBatch;
    SendPlaceholder sendPlaceholder;
    std::string batch;
    long long sectorCount = 0;
    long long placeholderSectorsLeft = 0;
    // A sector split between two pieces is put together here.
    char split[kSectorBytes];
    size_t splitSize = 0;
};
