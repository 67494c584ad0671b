// What a job without a connection keeps: the record sink turns the job's
// lines into stages, progress and messages; the image sink turns the framed
// image back into the ISO file; the registry keeps the records per user.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/Edition.h"
#include "protocol/ImageFileSink.h"
#include "protocol/Job.h"
#include "protocol/JobRecord.h"
#include "protocol/JobRecordSink.h"
#include "protocol/JobService.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Session.h"
#include "support/ExceptionCapture.h"
#include "support/ScopedConfig.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// Each step feeds one line to the sink and compares the whole view after it, so the order of the
// table matters. A new stage sets the percentage back to 0, while the speed stays once it is
// known: fixating follows 25 percent at 16x and shows 0 and 16. Leaving the queue sets the rank
// back to 0.
TEST(JobRecordSink, LinesOfABurnBecomeStagesAndProgress) {
    auto record = JobRecords::create("ann", "burn");
    JobRecordSink sink(record);
    // Progress comes in three forms: a fraction while the image is made (0.250000 is 25), a plain
    // percentage while verifying (60 is 60), and megabytes done of a total while writing (30 of
    // 120 is 25). The speed 16.1x is kept as 16. The INFO line is stored as a message and leaves
    // the stage alone.
    const struct {
        const char* name;
        const char* text;
        const char* stage;
        int rank;
        int percent;
        int speed;
    } steps[] = {
        {"HINT", "rank 2", JobRecord::kQueued, 2, 0, 0},
        {"HINT", "writer reserved", JobRecord::kWaitingForDisc, 0, 0, 0},
        {"INFO", "Please insert a CD-R!", JobRecord::kWaitingForDisc, 0, 0, 0},
        {"HINT", "making image", JobRecord::kMakingImage, 0, 0, 0},
        {"HINT", "percentDone 0.250000", JobRecord::kMakingImage, 0, 25, 0},
        {"HINT", "cdrecord started", JobRecord::kWriting, 0, 0, 0},
        {"HINT", "Track 01: 30 of 120", JobRecord::kWriting, 0, 25, 0},
        {"CDRECORD", "Track 01:   30 of  120 MB written (fifo 100%) [buf  99%]  16.1x.",
         JobRecord::kWriting, 0, 25, 16},
        {"HINT", "fixating", JobRecord::kFixating, 0, 0, 16},
        {"HINT", "verifying", JobRecord::kVerifying, 0, 0, 16},
        {"HINT", "percentDone 60", JobRecord::kVerifying, 0, 60, 16},
        {"MKISOFS", "no progress here", JobRecord::kVerifying, 0, 60, 16},
    };
    for (const auto& step : steps) {
        sink.line(step.name, step.text);
        const JobRecord::View view = record->view();
        EXPECT_EQ(view.stage, step.stage) << step.text;
        EXPECT_EQ(view.rank, step.rank) << step.text;
        EXPECT_EQ(view.percent, step.percent) << step.text;
        EXPECT_EQ(view.speed, step.speed) << step.text;
        EXPECT_FALSE(view.finished) << step.text;
    }
    // The copy number is taken from "(copy 1)" in the text. Codes 101 and 901 also leave their
    // texts as messages, but the 199 line does not, as the list compared below shows.
    sink.code(101, "cdrecord success (copy 1)", 3);
    sink.code(901, "DVD-R expected, CD-R found -> eject", 5);
    sink.code(199, "1 writer free", 10);
    sink.finished("cdrecord success");
    sink.line("HINT", "making image");  // nothing changes once finished
    const JobRecord::View view = record->view();
    EXPECT_EQ(view.stage, JobRecord::kDone);
    EXPECT_TRUE(view.ok);
    EXPECT_EQ(view.percent, 100);
    EXPECT_EQ(view.copy, 1);
    EXPECT_EQ(view.result, "cdrecord success");
    EXPECT_EQ(view.messages,
              (std::vector<std::string>{"Please insert a CD-R!", "cdrecord success (copy 1)",
                                        "DVD-R expected, CD-R found -> eject"}));
}

TEST(JobRecordSink, CancelEndsItsWaitsAndMarksTheFailureCancelled) {
    auto record = JobRecords::create("ann", "burn");
    JobRecordSink sink(record);
    Job job(sink, std::make_shared<Edition>(), {}, Options(), nullptr);
    // Without a cancel the wait runs its full millisecond and answers false, which tells the
    // caller to go on waiting.
    EXPECT_FALSE(sink.queueWaitEnds(job, 1));
    EXPECT_FALSE(sink.cancelRequested());
    record->requestCancel();
    EXPECT_TRUE(sink.queueWaitEnds(job, 60000));  // at once, not after a minute
    EXPECT_TRUE(sink.discWaitEnds(job, 60000));
    EXPECT_TRUE(sink.cancelRequested());
    // After a cancel request a failed end counts as cancelled, not as failed, whatever its text
    // says.
    record->finish(false, "reservation cancelled");
    EXPECT_EQ(record->view().stage, JobRecord::kCancelled);
    record->finish(true, "later");  // the first end holds
    EXPECT_FALSE(record->view().ok);
}

TEST(JobRecords, KeptPerUserAndFoundById) {
    // The registry is shared by all tests of the program, so records left by earlier ones would
    // upset the counts below.
    JobRecords::clear();
    auto a = JobRecords::create("ann", "burn");
    auto b = JobRecords::create("bob", "image");
    auto c = JobRecords::create("ann", "image");
    EXPECT_NE(a->id(), c->id());
    EXPECT_EQ(JobRecords::find(b->id()), b);
    EXPECT_EQ(JobRecords::find(c->id() + 100), nullptr);
    const auto anns = JobRecords::of("ann");
    ASSERT_EQ(anns.size(), 2u);
    EXPECT_EQ(anns[0], a);
    EXPECT_EQ(anns[1], c);
    // An empty user name asks for the records of all users.
    EXPECT_EQ(JobRecords::of("").size(), 3u);
    // Only finished records make room; running ones are never dropped.
    for (size_t i = 0; i < JobRecords::kKept + 5; ++i)
        JobRecords::create("carl", "burn")->finish(true, "OK");
    // The oldest record is still running and survives although more than kKept were created. The
    // running ones count towards the limit: with a, b and c in place, finished records fill only
    // the rest of it.
    EXPECT_EQ(JobRecords::find(a->id()), a);
    EXPECT_EQ(JobRecords::of("").size(), JobRecords::kKept);
    JobRecords::clear();
}

// A framed image: for each sector its 701 line and its 2048 bytes.
std::string framedImage(int sectors, std::string& plain) {
    std::string framed;
    for (int s = 0; s < sectors; ++s) {
        // Each sector is filled with its own letter, so a lost, doubled or swapped sector changes
        // the file and not just its length.
        const std::string sector(2048, static_cast<char>('a' + s));
        framed += "701 sector " + std::to_string(s) + "\n" + sector;
        plain += sector;
    }
    return framed;
}

TEST(ImageFileSink, AnySplitOfTheStreamGivesTheSameFile) {
    TempDir dir;
    std::string plain;
    const std::string framed = framedImage(3, plain);
    // The pieces cut the stream in different places: single bytes split every header line, 2048
    // drifts against the frames, and 2061 is exactly one frame, a header of 13 bytes plus its
    // sector. The last size passes everything in one call.
    for (size_t piece : {size_t(1), size_t(7), size_t(2048), size_t(2061), framed.size()}) {
        auto record = JobRecords::create("ann", "image");
        const std::string path = dir / ("image" + std::to_string(piece) + ".iso");
        ImageFileSink sink(record, path);
        for (size_t at = 0; at < framed.size(); at += piece)
            ASSERT_TRUE(sink.framed(framed.data() + at, std::min(piece, framed.size() - at)));
        // Code 702 reports a file left out of the image. It becomes a message for the user and
        // does not make the job fail.
        sink.code(702, "5000000000 big.bin", 10);
        sink.finished("cdrecord success");
        const JobRecord::View view = record->view();
        EXPECT_TRUE(view.ok) << piece;
        EXPECT_EQ(view.imageFile, path) << piece;
        EXPECT_EQ(testsupport::readFile(path), plain) << piece;
        EXPECT_EQ(view.messages.front(), "not in the image (too large): 5000000000 big.bin");
    }
}

TEST(JobRecords, AnImageGoesWithTheLastHoldOnItsRecord) {
    TempDir dir;
    const std::string path = dir / "job.iso";
    testsupport::writeFile(path, "image");
    {
        auto record = JobRecords::create("ann", "image");
        record->setImageFile(path);
        record->finish(true, "cdrecord success");
        // This drops the registry's hold only; the local pointer keeps the record, and with it the
        // file, until the block ends.
        JobRecords::clear();
        // Still held (a download may be running): the file stays.
        EXPECT_TRUE(testsupport::fileExists(path));
    }
    EXPECT_FALSE(testsupport::fileExists(path));
}

TEST(ImageFileSink, ABrokenOrShortStreamIsNoImage) {
    TempDir dir;
    auto garbled = JobRecords::create("ann", "image");
    ImageFileSink wrong(garbled, dir / "wrong.iso");
    // A frame has to open with a 701 line, so another code is refused at once.
    EXPECT_FALSE(wrong.framed("702 x\n", 6));

    auto shortened = JobRecords::create("ann", "image");
    ImageFileSink cut(shortened, dir / "cut.iso");
    std::string plain;
    const std::string framed = framedImage(1, plain);
    // A sector that is 10 bytes short is accepted here, since the rest could still follow. Only
    // finished can tell that it did not come; it then ends the record as failed despite the
    // success text and names no image file.
    ASSERT_TRUE(cut.framed(framed.data(), framed.size() - 10));
    cut.finished("cdrecord success");
    EXPECT_FALSE(shortened->view().ok);
    EXPECT_EQ(shortened->view().imageFile, "");

    EXPECT_EQ(
        testsupport::thrownMessage([&] { ImageFileSink none(garbled, dir / "missing/dir/x.iso"); }),
        "cannot create image file");
}

TEST(JobService, ARefusedStartLeavesTheSessionWithItsUploads) {
    TempDir spool;
    testsupport::ScopedConfig config;
    config->item(config->itemIndex("spoolDir")).activeValue = String(spool.path());
    config->reservedMBytes = 0;
    // The runtime objects are built from the settings, so the spool directory has to be set before
    // this call and the session opened after it.
    RuntimeObjects::rebuild(config.get());
    JobRequest request;
    request.user = "ann";
    request.session = JobService::openSession("ann", "10.0.0.9", "web1");
    request.session->putFileStart("a.txt");
    request.session->putFileContinue("abc", 3);
    request.session->putFileEnd(-1, 0);
    // The starter stands in for the real start and refuses. Exceptions are thrown as pointers
    // here, which is why it uses new.
    JobService::setStarter([](JobRequest&, std::shared_ptr<JobRecord>) {
        throw new Exception("No writer available!");
    });
    EXPECT_EQ(testsupport::thrownMessage([&] { JobService::start(request); }),
              "No writer available!");
    ASSERT_NE(request.session, nullptr);
    EXPECT_EQ(request.session->fileCount(), 1);
    // The refusal is also the record's end.
    const auto records = JobRecords::of("ann");
    // The record is made before the starter runs, so even a refused start leaves one. The newest
    // is last; earlier tests may have left others for the same user.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()->view().stage, JobRecord::kFailed);
    EXPECT_EQ(records.back()->view().result, "No writer available!");
    JobService::setStarter(nullptr);
    // The session goes before the runtime objects are cleared, and both before the temporary spool
    // directory and the settings.
    request.session.reset();
    RuntimeObjects::clear();
}

}  // namespace
