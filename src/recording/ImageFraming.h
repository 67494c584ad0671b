// createImage's answer to an image stream: for every sector a 701 line with
// its number followed by the sector's 2048 raw bytes, for a placeholder file
// one 702 line instead of its sectors, all within the transfer budget. The
// 701 lines and sectors leave in batches of about a megabyte, so sending
// costs a few system calls per megabyte rather than several per sector. The
// image may come in pieces of any size, copied in (add) or read by the
// caller straight into the batch behind the lines (readSpace, commitRead),
// which spares copying every sector once more.
#pragma once

#include <sys/uio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ImageFraming {
public:
    static constexpr size_t kSectorBytes = 2048;
    static constexpr size_t kBatchBytes = 1024 * 1024;
    // Room for the longest 701 line ("701 sector " and a number).
    static constexpr size_t kLineRoom = 32;
    static constexpr size_t kBatchCapacity = kBatchBytes + kLineRoom + kSectorBytes;

    // 701 lines with their sectors: the first `size` bytes of `bytes`, which
    // holds kBatchCapacity.
    struct Batch {
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
        static Batch make() { return {std::make_unique_for_overwrite<char[]>(kBatchCapacity), 0}; }
    };

    // Takes a batch to the client; throws to stop. It may swap the batch for
    // another one made by Batch::make, which then holds the next batch.
    using SendBatch = std::function<void(Batch& batch)>;
    // Sends the 702 line with this text (size, blank, name).
    using SendPlaceholder = std::function<void(const std::string& text)>;

    ImageFraming(int transferLimitMB, SendBatch sendBatch, SendPlaceholder sendPlaceholder);

    // The next bytes of the image, copied. A regular sector beyond the budget
    // throws the transfer-limit Exception, after the sectors before it are
    // sent; a full batch is sent on the way.
    void add(const char* bytes, size_t size);
    // Where the next bytes of the image go when read directly: the rest of
    // a sector begun, then whole sectors each behind its 701 line, up to
    // about a batch. Fills at most `maxParts` of `parts` (at least one) for
    // one readv and returns how many.
    int readSpace(iovec* parts, int maxParts);
    // `bytes` bytes were read into the space readSpace gave last; handled as
    // add handles them.
    void commitRead(size_t bytes);
    // Sends the batched sectors now.
    void flush();
    bool pending() const { return batch.size > 0; }
    // Complete sectors seen, placeholder sectors included.
    long long sectors() const { return sectorCount; }

private:
    // A sector's place in the batch: its 701 line and its bytes after it.
    struct Slot {
        size_t line;
        size_t data;
    };

    const int limitMB;
    long long budgetKB;
    SendBatch sendBatch;
    SendPlaceholder sendPlaceholder;
    Batch batch;
    long long sectorCount = 0;
    long long placeholderSectorsLeft = 0;
    // A sector begun but not complete, beyond `batch.size`: where its line
    // and bytes start and how many bytes it has (0: none begun).
    size_t openLine = 0;
    size_t openData = 0;
    size_t openBytes = 0;
    // The places readSpace handed out, in order.
    std::vector<Slot> slots;
};
