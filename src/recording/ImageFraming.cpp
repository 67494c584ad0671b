/*
 * Frames an image stream inside one batch buffer. Both ways in share a path: add copies its bytes
 * into the space readSpace lays out, and commitRead then decides for each completed sector whether
 * it is kept, left out or answered by a placeholder. Kept sectors are packed together up to
 * batch.size, and a sector begun waits directly behind them. commitRead works from the slots of
 * the latest readSpace, so nothing may flush or add between the two.
 */
#include "recording/ImageFraming.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/Exception.h"
#include "recording/Mkisofs.h"

namespace {

// Writes "701 sector N\n" at `at`; returns its length.
size_t writeLine(char* at, long long number) {
    static constexpr char kStart[] = "701 sector ";
    memcpy(at, kStart, sizeof kStart - 1);
    // The end given to to_chars leaves one byte for the newline. The longest line is 11 + 19 + 1 =
    // 31 bytes, which fits kLineRoom.
    char* end = std::to_chars(at + sizeof kStart - 1, at + ImageFraming::kLineRoom - 1, number).ptr;
    *end++ = '\n';
    return static_cast<size_t>(end - at);
}

}  // namespace

ImageFraming::ImageFraming(int transferLimitMB, SendBatch sendBatch,
                           SendPlaceholder sendPlaceholder)
    : limitMB(transferLimitMB),
      budgetKB(static_cast<long long>(transferLimitMB) * 1024),
      sendBatch(std::move(sendBatch)),
      sendPlaceholder(std::move(sendPlaceholder)),
      batch(Batch::make()) {
    slots.reserve(kBatchBytes / kSectorBytes + 2);
}

void ImageFraming::add(const char* bytes, size_t size) {
    while (size > 0) {
        iovec parts[64];
        // The space is asked for anew in each round, because commitRead may have moved or sent
        // what was in the batch.
        const int count = readSpace(parts, 64);
        size_t copied = 0;
        for (int i = 0; i < count && size > 0; ++i) {
            const size_t n = std::min(size, parts[i].iov_len);
            memcpy(parts[i].iov_base, bytes, n);
            bytes += n;
            size -= n;
            copied += n;
        }
        commitRead(copied);
    }
}

int ImageFraming::readSpace(iovec* parts, int maxParts) {
    // A full batch would offer no space at all, and the loop in add would never advance.
    if (openBytes == 0 && batch.size >= kBatchBytes)
        flush();
    slots.clear();
    char* bytes = batch.bytes.get();
    long long number = sectorCount;
    size_t at = batch.size;
    int count = 0;
    if (openBytes > 0) {
        slots.push_back({openLine, openData});
        // The first part is only the gap in the sector begun: with 500 bytes present it takes
        // 1548. Its 701 line is already in place.
        parts[count++] = {bytes + openData + openBytes, kSectorBytes - openBytes};
        at = openData + kSectorBytes;
        ++number;
    }
    // The last sector may start just below kBatchBytes and run past it; kBatchCapacity has room
    // for that. Lines are numbered before their data arrives, which holds because commitRead
    // counts left-out sectors too.
    while (count < maxParts && at < kBatchBytes) {
        const size_t line = at;
        at += writeLine(bytes + at, number++);
        slots.push_back({line, at});
        parts[count++] = {bytes + at, kSectorBytes};
        at += kSectorBytes;
    }
    return count;
}

void ImageFraming::commitRead(size_t bytes) {
    char* base = batch.bytes.get();
    size_t left = bytes;
    size_t kept = batch.size;  // the end of what goes out
    for (size_t i = 0; i < slots.size() && left > 0; ++i) {
        const Slot slot = slots[i];
        const size_t had = i == 0 ? openBytes : 0;
        const size_t n = std::min(left, kSectorBytes - had);
        left -= n;
        if (had + n < kSectorBytes) {
            // Begun only: it waits behind what goes out for the rest.
            const size_t lineLength = slot.data - slot.line;
            // Sectors left out before this one leave a gap, which is closed here. Source and
            // target may overlap, so memcpy would not do.
            if (kept != slot.line)
                memmove(base + kept, base + slot.line, lineLength + had + n);
            openLine = kept;
            openData = kept + lineLength;
            openBytes = had + n;
            batch.size = kept;
            slots.clear();
            return;
        }
        openBytes = 0;
        const char* sector = base + slot.data;
        std::string text;
        long long size;
        // These sectors cost no budget and are not tested for a placeholder mark, since they are
        // the contents of the file already announced.
        if (placeholderSectorsLeft > 0) {
            --placeholderSectorsLeft;  // left out
        } else if (Mkisofs::placeholder(sector, text, size)) {
            // What was read after it goes through add once the 702 line is out.
            std::string rest;
            for (size_t j = i + 1; j < slots.size() && rest.size() < left; ++j)
                rest.append(base + slots[j].data, std::min(kSectorBytes, left - rest.size()));
            // The sectors before the placeholder must leave first, or the 702 line would overtake
            // them.
            batch.size = kept;
            slots.clear();
            flush();
            sendPlaceholder(text);
            // The size is rounded up to sectors, less the one just handled: 5000 bytes take 3
            // sectors, so 2 more are skipped. Size 0 gives -1, which skips none.
            placeholderSectorsLeft = (size + static_cast<long long>(kSectorBytes) - 1) /
                                         static_cast<long long>(kSectorBytes) -
                                     1;
            ++sectorCount;
            add(rest.data(), rest.size());
            return;
        } else {
            if (budgetKB <= 0) {
                batch.size = kept;
                slots.clear();
                flush();
                throw new Exception(
                    "The transfer of image files is currently limited by the owner of the "
                    "server to %d MB!",
                    limitMB);
            }
            // A sector is 2 KB, so a limit of 1 MB lets 512 regular sectors through.
            budgetKB -= 2;
            const size_t span = slot.data + kSectorBytes - slot.line;
            if (kept != slot.line)
                memmove(base + kept, base + slot.line, span);
            kept += span;
        }
        ++sectorCount;
    }
    batch.size = kept;
    slots.clear();
    if (batch.size >= kBatchBytes)
        flush();
}

void ImageFraming::flush() {
    if (batch.size == 0)
        return;
    // A sector begun moves to the front of the next batch.
    char begun[kLineRoom + kSectorBytes];
    // The begun sector is saved before sendBatch runs, because that call may exchange the buffer
    // it lies in.
    const size_t lineLength = openData - openLine;
    if (openBytes > 0)
        memcpy(begun, batch.bytes.get() + openLine, lineLength + openBytes);
    sendBatch(batch);
    batch.size = 0;
    if (openBytes > 0) {
        memcpy(batch.bytes.get(), begun, lineLength + openBytes);
        openLine = 0;
        openData = lineLength;
    }
}
