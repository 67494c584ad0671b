// Where a running job reports, and what it hears back while it waits. A
// protocol connection writes the job's lines to its client, byte for byte,
// and reads the client's cancel and accept commands; a job without a
// connection (one gone offline, one started from the browser) reports into
// its JobRecord and hears only a cancel asked for there.
//
// Every part of a multi-writer job reports through the same sink, each on
// its own thread.
#pragma once

#include <cstddef>
#include <string>

class Job;

class JobSink {
public:
    virtual ~JobSink() = default;

    // ---- Reports.
    // An intermediate line: its name ("HINT", "INFO", "CDRECORD", "MKISOFS",
    // "Dvlverify") and text.
    virtual void line(const char* name, const std::string& text) = 0;
    // A line that starts with a decimal code (a copy done, a writer's
    // state, an image's pieces, a refused disc), logged at `level`.
    virtual void code(int code, const std::string& text, int level) = 0;
    // The job's successful end. (A failure travels as the raised Exception.)
    virtual void finished(const std::string& text) = 0;
    // The raw bytes of an image piece after its code lines; false when the
    // receiver took fewer.
    virtual bool framed(const char* bytes, size_t size) = 0;
    // The job goes on offline: nothing more reaches the client.
    virtual void detach() = 0;
    // Whether a client hears the job (a sink without one is the record).
    virtual bool hasClient() const { return true; }

    // ---- What comes back while the job waits.
    // In a queue: lets up to `milliseconds` pass; true when the wait ends
    // (a cancel, a line for later, the receiver gone).
    virtual bool queueWaitEnds(Job& job, int milliseconds) = 0;
    // Waiting for a usable disc in the part's writer: the same, also taking
    // the accept commands meant for that writer.
    virtual bool discWaitEnds(Job& job, int milliseconds) = 0;
    // While this part's own work is done and other parts still run: watches
    // a moment; true when the whole job is to end.
    virtual bool othersRunningWatch(Job& job) = 0;
    // Never blocks: true when a cancel of the running tool came in.
    virtual bool cancelRequested() = 0;
};
