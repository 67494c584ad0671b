#include "recording/ImageFraming.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/Exception.h"
#include "recording/Mkisofs.h"

ImageFraming::ImageFraming(int transferLimitMB, SendBatch sendBatch,
                           SendPlaceholder sendPlaceholder)
    : limitMB(transferLimitMB),
      budgetKB(static_cast<long long>(transferLimitMB) * 1024),
      sendBatch(std::move(sendBatch)),
      sendPlaceholder(std::move(sendPlaceholder)) {
    // A full batch plus one more line and sector.
    batch.reserve(kBatchBytes + kBatchBytes / 64 + kSectorBytes + 32);
}

void ImageFraming::add(const char* bytes, size_t size) {
    if (size == 0)
        return;
    if (splitSize > 0) {
        const size_t n = std::min(size, kSectorBytes - splitSize);
        memcpy(split + splitSize, bytes, n);
        splitSize += n;
        bytes += n;
        size -= n;
        if (splitSize < kSectorBytes)
            return;
        splitSize = 0;
        addSector(split);
    }
    for (; size >= kSectorBytes; bytes += kSectorBytes, size -= kSectorBytes)
        addSector(bytes);
    if (size > 0)
        memcpy(split, bytes, size);
    splitSize = size;
}

void ImageFraming::flush() {
    if (batch.empty())
        return;
    sendBatch(batch);
    batch.clear();
}

void ImageFraming::addSector(const char* sector) {
    std::string text;
    long long size;
    if (placeholderSectorsLeft > 0) {
        --placeholderSectorsLeft;
    } else if (Mkisofs::placeholder(sector, text, size)) {
        flush();
        sendPlaceholder(text);
        placeholderSectorsLeft = (size + static_cast<long long>(kSectorBytes) - 1) /
                                     static_cast<long long>(kSectorBytes) -
                                 1;
    } else {
        if (budgetKB <= 0) {
            flush();
            throw new Exception(
                "The transfer of image files is currently limited by the owner of the server to "
                "%d MB!",
                limitMB);
        }
        budgetKB -= 2;
        char line[32] = "701 sector ";
        char* end = std::to_chars(line + 11, line + sizeof line - 1, sectorCount).ptr;
        *end++ = '\n';
        batch.append(line, static_cast<size_t>(end - line));
        batch.append(sector, kSectorBytes);
        if (batch.size() >= kBatchBytes)
            flush();
    }
    ++sectorCount;
}
