// The local files of a data disc, found before anything is sent: every
// directory given contributes its contents to the top of the disc, every
// file given goes to the top under its own name. A symbolic link inside the
// tree is sent as what it names; one leading outside is refused unless links
// may be followed. An unreadable file or directory stops the scan with its
// name, so nothing is uploaded or burned.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct UploadEntry {
    bool directory = false;
    std::string local;   // path to read
    std::string remote;  // path on the disc, "/"-separated, no leading "/"
    unsigned mode = 0644;
    long long mtime = 0;
    long long size = 0;
};

class UploadPlan {
public:
    // Raises ClientError(localFiles) naming the offending path.
    static UploadPlan scan(const std::vector<std::string>& roots, bool followLinks);

    // Files in name order; a directory comes after its contents, so the
    // times it gets are not changed again by what is stored inside it.
    std::vector<UploadEntry> entries;
    long long totalBytes = 0;
    int files = 0;
};
