// The check of an inserted disc when only empty discs are taken: the TOC
// decides, and a TOC that cannot be read says nothing of this disc, so it
// is never taken for the blank disc that was in the drive before.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Thread.h"
#include "protocol/Job.h"
#include "protocol/JobRecord.h"
#include "protocol/JobRecordSink.h"
#include "protocol/WriterStatus.h"
#include "recording/DVDplusRW.h"
#include "support/ScopedConfig.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

struct TocCase {
    const char* name;
    const char* tocOutput;  // what cdrecord -toc prints
    bool usable;
};

class BlankOnlyCheck : public ::testing::TestWithParam<TocCase> {
protected:
    void SetUp() override {
        // cdrecord records its arguments; -toc prints the case's lines.
        const std::string script = dir / "cdrecord";
        testsupport::writeFile(script,
                               "#!/bin/sh\n"
                               "echo \"$*\" >> " +
                                   dir / "runs" +
                                   "\n"
                                   "case \"$*\" in *-toc*) printf '%s\\n' \"$TOC\" ;; esac\n",
                               0755);
        setenv("TOC", GetParam().tocOutput, 1);
        setItem("simulation", Boolean(false));
        setItem("cdrecordInternalPath", String(script.c_str()));
        setItem("logDir", String(dir.path().c_str()));
        config->writers.count = 1;
        config->writers[0].devArg = String("0,0,0");
        WriterStatus& entry = WriterStatus::at(0);
        entry.clear();
        entry.owner = Thread::currentThread();
    }
    void TearDown() override {
        WriterStatus::at(0).clear();
        unsetenv("TOC");
    }

    void setItem(const char* name, const ConfigItem::Value& value) {
        config->item(config->itemIndex(name)).activeValue = value;
    }

    TempDir dir;
    testsupport::ScopedConfig config;
    // A job that takes only blank discs.
    static Options rejecting() {
        Options options;
        options.rejectWithoutUserID = 1;
        return options;
    }
    std::shared_ptr<DVDplusRW> edition = std::make_shared<DVDplusRW>();
    JobRecordSink sink{JobRecords::create("tester", "burn")};
    Job job{sink, edition, {}, rejecting(), nullptr};
};

TEST_P(BlankOnlyCheck, DecidesOnThisDisc) {
    const TocCase& c = GetParam();
    // The disc before this one was blank.
    WriterStatus::at(0).medium.blank = 1;
    EXPECT_EQ(edition->isMediumOK(job), c.usable);
    const std::string runs = readFile(dir / "runs");
    EXPECT_NE(runs.find("-toc"), std::string::npos) << runs;
    // A refused disc is ejected.
    EXPECT_EQ(runs.find("-eject") != std::string::npos, !c.usable) << runs;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlankOnlyCheck,
    ::testing::Values(TocCase{"Blank", "cdrecord: Cannot read TOC header", true},
                      TocCase{"Written",
                              "track:   1 lba:         0 (        0) 00:02:00 adr: 1 "
                              "control: 4 mode: 1",
                              false},
                      // cdrecord stops at a hardware error: the TOC is unknown.
                      TocCase{"TocUnreadable", "Re-load disk and hit <CR>", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
