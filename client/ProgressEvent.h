// What one line of the server means for a user following a job: the stages
// of a burn, figures of the write, and texts worth showing. `parseJobLine`
// turns a reply line into an event (none for lines that carry nothing).
#pragma once

#include <optional>
#include <string>

enum class Stage {
    connecting,
    uploading,
    queued,          // waiting in the writer queue (rank)
    waitingForDisc,  // a writer is reserved, a disc is awaited
    discDetected,
    blanking,
    makingImage,
    writing,
    fixating,
    verifying,
    reading,
    copyDone,  // one copy of several written
    done,
    failed,
};

const char* stageName(Stage stage);

struct ProgressEvent {
    enum class Kind {
        stage,    // the job entered `stage`
        percent,  // `percent` of the current stage
        track,    // `mbDone` of `mbTotal` written (of track `track`)
        buffers,  // fifo and drive buffer fill
        message,  // a text for the user (the server's INFO and notices)
        writer,   // the name of writer `writer`
    };
    Kind kind = Kind::message;
    Stage stage = Stage::queued;
    int writer = 0;  // counted from 1; 0 when the line names none
    int rank = -1;
    double percent = -1;
    int track = 0;
    int mbDone = 0, mbTotal = 0;
    int fifo = -1, buffer = -1;
    int copy = 0;
    std::string text;
};

std::optional<ProgressEvent> parseJobLine(const std::string& line);
