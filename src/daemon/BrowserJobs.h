// Runs the jobs that come without a protocol connection (from the browser):
// each on a thread of its own, with the edition's tools and policy, the
// request's session and options, reporting into its JobRecord. A burn
// reports as an offline one; an image job writes its image into the spool's
// image directory for the user to download.
#pragma once

#include <memory>
#include <string>

#include "protocol/JobService.h"

class BrowserJobs {
public:
    // Where finished images wait for their download, below spoolDir.
    static constexpr const char* kImageDirectory = "Dravnel.images";

    // Installs the starter into JobService.
    static void install();
    // Checks `request` (a session with a first track and no failed audio
    // conversion) and starts its job; raises the refusal.
    static void start(JobRequest& request, std::shared_ptr<JobRecord> record);
    // The image file of job `id` for a spool directory.
    static std::string imagePath(const std::string& spoolDir, int id);
};
