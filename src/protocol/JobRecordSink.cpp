/*
 * Matches the text of a job's report lines and turns it into calls on the JobRecord, then answers
 * the job's wait questions from that same record. For a HINT line the attempts run in a fixed
 * order (stage, rank, track progress, percentage) and the first match wins; a hint that matches
 * none is dropped. The fifo level and the writer number come from the WriterStatus entry that
 * findOwnEntry returns, not from the text. The wait methods share one polling loop, so only a
 * cancel set on the record ends them early.
 */
#include "protocol/JobRecordSink.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/Log.h"
#include "protocol/JobRecord.h"
#include "protocol/WriterStatus.h"

namespace {

// The stage a HINT line of the job flow begins, or null.
const char* stageOf(const std::string& hint) {
    static const struct {
        const char* hint;
        const char* stage;
    } kStages[] = {
        {"writer reserved", JobRecord::kWaitingForDisc},
        {"making image", JobRecord::kMakingImage},
        {"cdrecord started", JobRecord::kWriting},
        {"growisofs started", JobRecord::kWriting},
        {"fixating", JobRecord::kFixating},
        {"verifying", JobRecord::kVerifying},
    };
    // The whole hint must equal an entry; a hint with extra text around it finds no stage.
    for (const auto& known : kStages)
        if (hint == known.hint)
            return known.stage;
    return nullptr;
}

// The number before `suffix` at the end of the word that holds it, as in
// "fifo 98%" or " 4.0x.": -1 when the line has none.
int numberBefore(const std::string& text, const char* suffix) {
    const size_t at = text.find(suffix);
    if (at == std::string::npos || at == 0)
        return -1;
    // Walks back from the suffix over digits and dots: in " 4.0x." it starts at the x and stops at
    // the 4.
    size_t start = at;
    while (start > 0 &&
           (isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '.'))
        --start;
    if (start == at)
        return -1;
    // atoi stops at the dot, so "4.0" gives 4 and any fraction is cut off, not rounded.
    return atoi(text.c_str() + start);
}

int ownFifo() {
    const int own = WriterStatus::findOwnEntry();
    return own < 0 ? -1 : WriterStatus::at(own).fifoPercent.load();
}

}  // namespace

JobRecordSink::JobRecordSink(std::shared_ptr<JobRecord> record) : kept(std::move(record)) {}

void JobRecordSink::line(const char* name, const std::string& text) {
    if (strcmp(name, "HINT") == 0) {
        if (const char* stage = stageOf(text)) {
            kept->setStage(stage);
            // Compares addresses, not text, which works because stageOf hands back the JobRecord
            // constant itself.
            if (stage == JobRecord::kWaitingForDisc) {
                kept->setRank(0);
                // Entries count from 0 but the record's writers from 1, so entry 0 is kept as
                // writer 1.
                const int own = WriterStatus::findOwnEntry();
                if (own >= 0)
                    kept->setWriter(own + 1);
            }
            return;
        }
        int rank = 0;
        if (sscanf(text.c_str(), "rank %d", &rank) == 1) {
            kept->setRank(rank);
            return;
        }
        int written = 0;
        int total = 0;
        // A total of 0 is refused because it is the divisor below. The 100LL makes the product 64
        // bits wide before the division: 350 of 700 gives 50. The -1 passed on stands for a speed
        // that this line does not tell.
        if (sscanf(text.c_str(), "Track 01: %d of %d", &written, &total) == 2 && total > 0) {
            kept->setProgress(static_cast<int>(100LL * written / total), -1, ownFifo());
            return;
        }
        double percent = 0;
        // A value up to 1.0 is scaled, a larger one is taken as it is: 0.5 becomes 50 and 37.9
        // becomes 37.
        if (sscanf(text.c_str(), "percentDone %lf", &percent) == 1) {
            // The image builder and the DVD tools give a fraction or a percent.
            kept->setProgress(static_cast<int>(percent <= 1.0 ? percent * 100 : percent), -1,
                              ownFifo());
            return;
        }
        return;
    }
    if (strcmp(name, "INFO") == 0) {
        kept->addMessage(text);
        return;
    }
    if (strcmp(name, "CDRECORD") == 0 || strcmp(name, "MKISOFS") == 0) {
        // The write speed, as cdrecord and growisofs print it ("4.0x").
        const int speed = numberBefore(text, "x.");
        // The word "written" keeps other tool output that happens to hold a number before "x."
        // from counting as a speed. The line's own percent is not read here, so the record's
        // current one is passed back in.
        if (speed >= 0 && text.find("written") != std::string::npos)
            kept->setProgress(kept->view().percent, speed, ownFifo());
    }
}

// Codes other than 101 leave no trace in the record unless they lie in 900 to 999 and their text
// holds "->".
void JobRecordSink::code(int code, const std::string& text, int) {
    if (code == 101) {
        kept->copyFinished();
        kept->addMessage(text);
    } else if (code >= 900 && code < 1000 && text.find("->") != std::string::npos) {
        // A disc refused: the user is to put in another one.
        kept->addMessage(text);
    }
}

void JobRecordSink::finished(const std::string& text) {
    kept->finish(true, text);
}

// True tells the job that all bytes were taken; false would report a receiver that took fewer.
bool JobRecordSink::framed(const char*, size_t) {
    return true;
}

bool JobRecordSink::waitForCancel(int milliseconds) {
    // Looks at the record every 50 ms, so a cancel ends the wait soon.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The cancel is looked at before the clock, so even a wait of 0 ms reports one that is already
    // pending.
    while (!kept->cancelRequested()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return false;
        // Sleeps for the shorter of the time left and 50 ms, so the wait does not aim past its
        // end: 120 ms pass as 50, 50 and 20.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(50)));
    }
    Log::instance().logf(3, "job %d cancelled", kept->id());
    return true;
}

bool JobRecordSink::queueWaitEnds(Job&, int milliseconds) {
    return waitForCancel(milliseconds);
}

bool JobRecordSink::discWaitEnds(Job&, int milliseconds) {
    return waitForCancel(milliseconds);
}

bool JobRecordSink::othersRunningWatch(Job&) {
    return waitForCancel(200);
}

bool JobRecordSink::cancelRequested() {
    return kept->cancelRequested();
}
