// The sink of an image job without a connection: the record takes the
// stages and messages as for a burn, and the framed image (701 lines, each
// followed by its sector) becomes a plain ISO file, which the user then
// downloads. A placeholder line (702: a file too large for the transfer
// budget) is kept as a message.
#pragma once

#include <memory>
#include <string>

#include "foundation/UniqueFd.h"
#include "protocol/JobRecordSink.h"

class ImageFileSink : public JobRecordSink {
public:
    // Writes the image to `path` (created anew, mode 0600); raises "cannot
    // create image file" when it cannot.
    ImageFileSink(std::shared_ptr<JobRecord> record, const std::string& path);

    void code(int code, const std::string& text, int level) override;
    bool framed(const char* bytes, size_t size) override;
    // The image is complete: the record names the file.
    void finished(const std::string& text) override;

private:
    UniqueFd file;
    std::string path;
    std::string header;     // the 701 line being read
    size_t sectorLeft = 0;  // bytes of the current sector still to come
};
