// The sink of a job that has no protocol connection: it keeps what the job
// reports in the job's JobRecord (the stage named by the HINT lines, the
// percent, speed and fifo of the progress lines, the INFO lines and refusals
// as messages, the final text) and hears only the record's cancel request.
#pragma once

#include <memory>
#include <string>

#include "protocol/JobSink.h"

class JobRecord;

class JobRecordSink : public JobSink {
public:
    explicit JobRecordSink(std::shared_ptr<JobRecord> record);

    void line(const char* name, const std::string& text) override;
    void code(int code, const std::string& text, int level) override;
    void finished(const std::string& text) override;
    // Raw image bytes have no receiver here: they are dropped.
    bool framed(const char* bytes, size_t size) override;
    void detach() override {}
    bool hasClient() const override { return false; }
    bool queueWaitEnds(Job& job, int milliseconds) override;
    bool discWaitEnds(Job& job, int milliseconds) override;
    bool othersRunningWatch(Job& job) override;
    bool cancelRequested() override;

    const std::shared_ptr<JobRecord>& record() const { return kept; }

private:
    // Waits up to `milliseconds` for a cancel; true when one was asked for.
    bool waitForCancel(int milliseconds);

    std::shared_ptr<JobRecord> kept;
};
