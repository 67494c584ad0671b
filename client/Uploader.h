// Sends the files of an upload plan into the open session. Commands and
// their data follow each other without waiting for the replies, which are
// collected as they come back; a refused file stops the upload with the
// server's reason and the file's name.
#pragma once

#include <string>

#include "Connection.h"
#include "ProgressDisplay.h"
#include "UploadPlan.h"

class Uploader {
public:
    Uploader(Connection& connection, ProgressDisplay& display)
        : connection(connection), display(display) {}

    // Raises ClientError: refused (the server's ERR), localFiles (a file
    // changed or vanished), interrupted (Ctrl-C), connection.
    void send(const UploadPlan& plan);
    // One track (audio, image or info file) with putTrack of `type`.
    void sendTrack(const std::string& type, const std::string& path);

private:
    // Streams `size` bytes of `path` after the command line is sent.
    void streamFile(const std::string& path, long long size, long long& sentSoFar, long long total,
                    int filesDone, int filesTotal);
    // Takes in the replies that have arrived; with `wait` until none is owed.
    void collect(bool wait);

    Connection& connection;
    ProgressDisplay& display;
    std::vector<std::string> owed;  // names whose reply is still to come
    size_t answered = 0;
    std::string failure;
};
