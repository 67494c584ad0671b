// Runs one job command (burnSession, blank, burnCopy, readImage,
// createImage) and follows it to its final line: every line goes to the
// progress display; Ctrl-C sends "cancel" once and waits for the answer.
#pragma once

#include <functional>
#include <string>

#include "Connection.h"
#include "ProgressDisplay.h"

class JobRunner {
public:
    JobRunner(Connection& connection, ProgressDisplay& display)
        : connection(connection), display(display) {}

    // Image sectors that follow "701 sector N" lines (createImage), and the
    // placeholders of "702 SIZE NAME" lines (their sector count, as zeros).
    std::function<void(const char* data, size_t size)> onSector;
    // Lines that the display does not take, e.g. for a job's own figures.
    std::function<void(const std::string&)> onLine;
    // Stage to show for "cdrecord started" (reading for readImage).
    bool reading = false;
    // createImage: its writer and disc stages are not shown.
    bool imageOnly = false;

    // Returns the final reply; raises ClientError(interrupted) when the job
    // was cancelled by Ctrl-C, ClientError(connection) when the server went away.
    Reply run(const std::string& commandLine);

private:
    bool shown(const ProgressEvent& event) const;
    Connection& connection;
    ProgressDisplay& display;
};

// Raises the matching ClientError for a failed job reply.
void requireJobSuccess(const Reply& reply, const std::string& what);
