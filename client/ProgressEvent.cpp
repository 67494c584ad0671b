/*
 * Turns single reply lines of the server into progress events and keeps no state between lines.
 * parseJobLine strips an optional writer prefix and then goes by how the line begins: hints pass
 * on to parseHint, the other forms are handled in place. A result of nullopt means there is
 * nothing to show. The kind of an event tells which other fields were filled; the rest hold their
 * defaults, so stage reads queued even in a percent event.
 */
#include "ProgressEvent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

const char* stageName(Stage stage) {
    switch (stage) {
        case Stage::connecting:
            return "connecting";
        case Stage::uploading:
            return "uploading";
        case Stage::queued:
            return "queued";
        case Stage::waitingForDisc:
            return "waiting-for-disc";
        case Stage::discDetected:
            return "disc-detected";
        case Stage::blanking:
            return "blanking";
        case Stage::makingImage:
            return "making-image";
        case Stage::writing:
            return "writing";
        case Stage::fixating:
            return "fixating";
        case Stage::verifying:
            return "verifying";
        case Stage::reading:
            return "reading";
        case Stage::copyDone:
            return "copy-done";
        case Stage::done:
            return "done";
        case Stage::failed:
            return "failed";
    }
    // Reached for a value without a case above. Leaving out a default label lets a compiler warn
    // when a new Stage has no name here.
    return "unknown";
}

namespace {

ProgressEvent stageEvent(Stage stage, int writer) {
    ProgressEvent e;
    e.kind = ProgressEvent::Kind::stage;
    e.stage = stage;
    e.writer = writer;
    return e;
}

ProgressEvent messageEvent(const std::string& text, int writer) {
    ProgressEvent e;
    e.kind = ProgressEvent::Kind::message;
    e.text = text;
    e.writer = writer;
    return e;
}

// Goes from exact words to patterns, and the first match wins. Text that matches neither these nor
// the quiet list comes out as a message, so an unknown hint reaches the user instead of vanishing.
std::optional<ProgressEvent> parseHint(const std::string& text, int writer) {
    static const std::pair<const char*, Stage> stages[] = {
        {"writer reserved", Stage::waitingForDisc},
        {"CD detected", Stage::discDetected},
        {"blanking TOC", Stage::blanking},
        {"making image", Stage::makingImage},
        {"cdrecord started", Stage::writing},
        {"growisofs started", Stage::writing},
        {"dvd-format started", Stage::blanking},
        {"fixating", Stage::fixating},
        {"verifying", Stage::verifying},
    };
    for (const auto& [word, stage] : stages)
        if (text == word)
            return stageEvent(stage, writer);
    // "HINT rank 2": places still ahead in the writer queue.
    int number = 0;
    if (sscanf(text.c_str(), "rank %d", &number) == 1) {
        ProgressEvent e = stageEvent(Stage::queued, writer);
        e.rank = number;
        return e;
    }
    // "HINT percentDone 42.000000" (also the integer form of fixation).
    if (text.rfind("percentDone ", 0) == 0) {
        ProgressEvent e;
        e.kind = ProgressEvent::Kind::percent;
        e.writer = writer;
        // 12 is the length of "percentDone ", so "percentDone 42.000000" gives 42.0. Text that is
        // no number gives 0, not an error.
        e.percent = strtod(text.c_str() + 12, nullptr);
        return e;
    }
    // "HINT Track 01: 3 of 11" (megabytes).
    int done = 0, total = 0;
    // All three numbers must be read: "Track 01: 3 of 11" gives track 1 with 3 of 11 done.
    if (sscanf(text.c_str(), "Track %d: %d of %d", &number, &done, &total) == 3) {
        ProgressEvent e;
        e.kind = ProgressEvent::Kind::track;
        e.writer = writer;
        e.track = number;
        e.mbDone = done;
        e.mbTotal = total;
        return e;
    }
    // Figures that mean nothing to a user.
    for (const char* quiet : {"capacity ", "KByte ", "msinfo ", "files ", "tracks ", "image ready",
                              "CD was closed", "Medium detected", "Medium not empty"})
        if (text.rfind(quiet, 0) == 0)
            return std::nullopt;
    return messageEvent(text, writer);
}

}  // namespace

std::optional<ProgressEvent> parseJobLine(const std::string& input) {
    std::string line = input;
    int writer = 0;
    // "W2 HINT ...": a line of the job part on writer 2.
    if (line.size() > 3 && line[0] == 'W' && isdigit(static_cast<unsigned char>(line[1]))) {
        // In "W2 HINT rank 1" the blank is at index 2: atoi yields 2 and the line becomes "HINT
        // rank 1". Without a blank the line stays whole and writer stays 0.
        size_t blank = line.find(' ');
        if (blank != std::string::npos) {
            writer = atoi(line.c_str() + 1);
            line = line.substr(blank + 1);
        }
    }
    if (line.rfind("HINT ", 0) == 0)
        return parseHint(line.substr(5), writer);
    if (line.rfind("INFO ", 0) == 0) {
        const std::string text = line.substr(5);
        // The reservation notice names the writer: "The CD-writer No. 1 (NAME) was ...".
        static const std::regex notice(R"(No\. ([0-9]+) \((.*)\) was reserved)");
        std::smatch parts;
        // The number comes from the notice, not from a W prefix. The greedy group keeps a name
        // that has brackets of its own in one piece.
        if (std::regex_search(text, parts, notice)) {
            ProgressEvent e;
            e.kind = ProgressEvent::Kind::writer;
            e.writer = std::stoi(parts[1].str());
            e.text = parts[2].str();
            return e;
        }
        if (text.empty() || text.rfind("This is the contents of ", 0) == 0)
            return std::nullopt;
        return messageEvent(text, writer);
    }
    // "CDRECORD Track 01:    3 of   11 MB written (fifo  97%) [buf 100%]   8.0x."
    if (line.rfind("CDRECORD ", 0) == 0) {
        int track = 0, done = 0, total = 0, fifo = -1, buffer = -1;
        const char* text = line.c_str() + 9;
        // Four numbers are enough: without the "[buf" part, buffer stays -1. A blank in the format
        // matches any run of blanks, so padded columns fit. The megabytes are read just to get
        // past them; the event does not carry them.
        if (sscanf(text, "Track %d: %d of %d MB written (fifo %d%%) [buf %d%%]", &track, &done,
                   &total, &fifo, &buffer) >= 4) {
            ProgressEvent e;
            e.kind = ProgressEvent::Kind::buffers;
            e.writer = writer;
            e.track = track;
            e.fifo = fifo;
            e.buffer = buffer;
            return e;
        }
        return std::nullopt;
    }
    // "101 cdrecord success (copy 2)"
    int copy = 0;
    // %*s skips the program name without being counted, so 1 means the copy number was read. A
    // success line without "(copy N)" gives no event.
    if (sscanf(line.c_str(), "101 %*s success (copy %d)", &copy) == 1) {
        ProgressEvent e = stageEvent(Stage::copyDone, writer);
        e.copy = copy;
        return e;
    }
    // The medium checks: "902 ...", "904 ...", "905 ..." tell why a disc was refused.
    if (line.size() > 4 && line[0] == '9' && line[1] == '0' && line[3] == ' ' &&
        (line[2] == '2' || line[2] == '4' || line[2] == '5'))
        return messageEvent(line.substr(4), writer);
    return std::nullopt;
}
