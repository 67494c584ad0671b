// The DVD write's attempts: a writer that growisofs finds busy ("unable to
// open") is tried again at once, three times in all; any other failure ends
// the write at the first run. growisofs is a script here that counts its
// runs and is busy for as many of them as the test says.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Thread.h"
#include "protocol/Job.h"
#include "protocol/JobRecord.h"
#include "protocol/JobRecordSink.h"
#include "protocol/WriterStatus.h"
#include "recording/DVDplusRW.h"
#include "support/ExceptionCapture.h"
#include "support/ScopedConfig.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;

namespace {

constexpr const char* kNode = "/dev/dvd-attempts";

struct AttemptCase {
    const char* name;
    int busyRuns;              // the first runs that find the writer busy
    const char* otherFailure;  // an error line of every later run, or null
    int runs;                  // growisofs runs expected
    const char* raised;        // the write's failure; null: it succeeds
};

class WriteDvdAttempts : public ::testing::TestWithParam<AttemptCase> {
protected:
    void SetUp() override {
        const AttemptCase& c = GetParam();
        const std::string script = dir / "growisofs";
        testsupport::writeFile(
            script,
            "#!/bin/sh\n"
            "n=$(cat " +
                dir / "count" +
                " 2>/dev/null || echo 0); n=$((n + 1))\n"
                "echo $n > " +
                dir / "count" +
                "\n"
                "if [ $n -le " +
                std::to_string(c.busyRuns) +
                " ]; then\n"
                "  echo ':-( unable to open64(\"" +
                kNode +
                "\",O_RDONLY): Device or resource busy' >&2\n"
                "  exit 144\n"
                "fi\n" +
                (c.otherFailure
                     ? std::string("echo '") + c.otherFailure + "' >&2\nexit 1\n"
                     : std::string("echo 'builtin_dd: 16*2KB out @ average 1.0x1352KBps'\n")),
            0755);
        setItem("simulation", Boolean(false));
        setItem("growisofsPath", String(script.c_str()));
        setItem("logDir", String(dir.path().c_str()));
        config->writers.count = 1;
        config->writers[0].rawDevice = String(kNode);
        WriterStatus& entry = WriterStatus::at(0);
        entry.clear();
        entry.owner = Thread::currentThread();
        // A copy of the disc in the reader, here the writer itself: no
        // session or image builder is needed.
        job.dvdMode = 0;
        job.readerDrive = 0;
    }
    void TearDown() override { WriterStatus::at(0).clear(); }

    void setItem(const char* name, const ConfigItem::Value& value) {
        config->item(config->itemIndex(name)).activeValue = value;
    }
    int runs() {
        return testsupport::fileExists(dir / "count") ? std::stoi(readFile(dir / "count")) : 0;
    }

    TempDir dir;
    testsupport::ScopedConfig config;
    std::shared_ptr<DVDplusRW> edition = std::make_shared<DVDplusRW>();
    JobRecordSink sink{JobRecords::create("tester", "burn")};
    Job job{sink, edition, {}, Options(), nullptr};
};

TEST_P(WriteDvdAttempts, TryABusyWriterThreeTimes) {
    const AttemptCase& c = GetParam();
    const std::string raised = testsupport::thrownMessage([&] { edition->writeDVD(job); }, "");
    EXPECT_EQ(raised, c.raised ? c.raised : "");
    EXPECT_EQ(runs(), c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteDvdAttempts,
    ::testing::Values(
        AttemptCase{"FreeAtOnce", 0, nullptr, 1, nullptr},
        AttemptCase{"BusyTwiceThenWritten", 2, nullptr, 3, nullptr},
        AttemptCase{"BusyThreeTimes", 3, nullptr, 3, "unable to open /dev/dvd-attempts"},
        AttemptCase{"BusyLongerStopsAfterThree", 5, nullptr, 3, "unable to open /dev/dvd-attempts"},
        AttemptCase{"OtherFailureIsNotRetried", 0, ":-( no media", 1, "growisofs [no media]"},
        AttemptCase{"BusyThenAnotherFailure", 1, ":-( no media", 2, "growisofs [no media]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
