#include "JobRunner.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ExitStatus.h"
#include "Interrupt.h"

bool JobRunner::shown(const ProgressEvent& event) const {
    // createImage reports a writer and a disc it does not use.
    if (imageOnly && event.kind == ProgressEvent::Kind::stage &&
        (event.stage == Stage::waitingForDisc || event.stage == Stage::discDetected))
        return false;
    // Builders print a closing count that reads like a percentage too.
    return !(event.kind == ProgressEvent::Kind::percent && event.percent > 100);
}

Reply JobRunner::run(const std::string& commandLine) {
    connection.sendLine(commandLine);
    bool cancelSent = false;
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        if (!cancelSent && interrupt::count() > 0) {
            connection.sendLine("cancel");
            cancelSent = true;
            display.message("cancelling the job (Ctrl-C again to leave at once)...");
        }
        Connection::Read got = connection.readLine(line, 200);
        if (got == Connection::Read::timeout)
            continue;
        if (got == Connection::Read::closed)
            throw ClientError(cancelSent ? ExitStatus::interrupted : ExitStatus::connection,
                              "the server closed the connection during the job");
        long sector = -1;
        if (onSector && sscanf(line.c_str(), "701 sector %ld", &sector) == 1) {
            char data[2048];
            if (!connection.readBytes(data, sizeof data))
                throw ClientError(ExitStatus::connection, "the image stream broke off");
            onSector(data, sizeof data);
            continue;
        }
        long long placeholder = 0;
        if (onSector && sscanf(line.c_str(), "702 %lld", &placeholder) == 1) {
            std::vector<char> zeros(2048, 0);
            for (long long s = 0; s < (placeholder + 2047) / 2048; ++s)
                onSector(zeros.data(), zeros.size());
            continue;
        }
        if (isFinalLine(line)) {
            Reply reply;
            reply.ok = line.rfind("OK", 0) == 0;
            size_t skip = reply.ok ? 3 : 4;
            reply.text = line.size() > skip ? line.substr(skip) : "";
            reply.lines = std::move(lines);
            if (cancelSent && !reply.ok)
                throw ClientError(ExitStatus::interrupted, "cancelled: " + reply.text);
            // A write cannot be stopped halfway: the server finished it.
            if (cancelSent)
                throw ClientError(
                    ExitStatus::interrupted,
                    "interrupted; the server had gone too far to stop and finished the job (" +
                        reply.text + ")");
            return reply;
        }
        lines.push_back(line);
        std::optional<ProgressEvent> event = parseJobLine(line);
        if (event && shown(*event)) {
            if (reading && event->kind == ProgressEvent::Kind::stage &&
                event->stage == Stage::writing)
                event->stage = Stage::reading;
            display.event(*event);
        } else if (onLine) {
            onLine(line);
        }
    }
}

void requireJobSuccess(const Reply& reply, const std::string& what) {
    if (!reply.ok)
        throw ClientError(ExitStatus::jobFailed, what + " failed: " + reply.text);
}
