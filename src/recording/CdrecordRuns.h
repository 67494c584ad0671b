// The cdrecord runs of one connection: the write with its retry policy and
// the image piped in on the fly, blanking, and the small runs that examine
// the medium and move the tray. Installed into every session object of the
// recording layer as its RecordingTools; each run works on the writer the
// calling thread holds ("Internal error: Has no writer" without one).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/RecordingTools.h"

class Cdrecord;
class Options;
class MediumInfo;
class WriterStatus;
class Process;
class Job;

class CdrecordRuns : public RecordingTools {
public:
    explicit CdrecordRuns(Job& job);

    void run_mkisofs() override;
    // At most three attempts: a power calibration error is retried twice
    // after ejecting and loading the disc, a disc too full for another
    // session once as a closed one.
    void run_cdrecord() override;
    // One write attempt with the job's `options`; false when cdrecord
    // failed, with the cause in `parser`. Other failures (the image builder,
    // a timeout) are raised.
    bool run_cdrecord2(const Options& options, Cdrecord& parser);
    void run_cdrecordBlank(const std::string& blankType) override;
    void createISOImage() override;
    void readATIP() override;
    void readTOC() override;
    void readMsinfo() override;
    int noDisc(bool openTray) override;
    void eject() override;
    void loadTray() override;
    long long run_readcd(long long start, long long count) override;
    void run_readcd() override;
    void run_cdrdaoCopy() override;
    void run_cdrecordCopy() override;
    void ejectReader() override;
    void run_verify(const std::string& source, bool dataSession) override;
    // Rescans the SCSI bus through the root gate for a writer at scd0.
    void rescanDevices(int writer);

    // What the write's argument list depends on.
    struct WriteSetup {
        enum Payload { kData, kAudio, kImage };
        std::string cdrecordArgs;
        bool overburn = false;
        std::string overburnSupportArgs;
        bool dao = false;
        bool wantsTAO = false;
        bool burnFree = false;  // useBurnFree and the drive supports it
        bool dummy = false;     // laser off
        int gracetime = -1;     // -1: the built-in default, not passed
        bool closeCD = false;
        int speed = 1;
        Payload payload = kData;
        bool imageOnTheFly = true;
        int imageSectors = 0;
        std::string imageFile;
        bool cdText = false;
        std::vector<std::string> tracks;
    };
    // The write arguments after "dev=", in their order.
    static void addWriteArguments(Process& cdrecord, const WriteSetup& setup);
    static void addBlankArguments(Process& cdrecord, const std::string& blankType, int gracetime,
                                  int speed);

    // cdrecord of the configuration for `writer`, "dev=" and its device
    // argument first.
    static std::unique_ptr<Process> cdrecordFor(int writer);
    // Starts the prepared cdrecord `process` (lines recorded under
    // `logName`) and runs it to its end: each line goes to `parser`, then to
    // `line` when given. A failure the parser sees in a line stops cdrecord
    // and is raised with its message. Returns the exit status.
    static int runCdrecord(Process& process, Cdrecord& parser, const std::string& logName,
                           const std::function<void(const char*)>& line = nullptr);
    // Seconds a blank of `blankType` is expected to take (with the margin).
    static int blankEstimate(const std::string& blankType, int blocksTotal, int speed);
    // Percent shown after `silentSeconds` of a silent fixation.
    static int fixationPercent(int silentSeconds, int estimate);

    // The configured gracetime when it is not the built-in one, else -1.
    static int configuredGracetime();

    // ---- Reading, copying and verifying (CdrecordRunsCopy.cpp).
    // The volume size in 2048-byte sectors an ISO 9660 primary volume
    // descriptor states (blocks times block size, in 64 bits); -1 when
    // `sector` (2048 bytes) is no such descriptor.
    static long long volumeSectors(const unsigned char* sector);
    // Percent done of a verification after `megabytes`, against the size of
    // the written disc from its block counts.
    static int verifyPercent(int megabytes, int sectorSize, int blocksCurrent, int blocksRemaining);
    // The arguments of cdrdao's copy after the program.
    struct CdrdaoSetup {
        std::string cdrdaoArgs;
        bool simulate = false;
        int speed = 1;
        std::string sourceDevArg;
        std::string targetDevArg;
    };
    static void addCdrdaoArguments(Process& cdrdao, const CdrdaoSetup& setup);
    // cdrecord's copy arguments after "dev=": the write options of `setup`
    // that apply, then the ISO size of the master at `sourceNode`.
    static void addCopyArguments(Process& cdrecord, const WriteSetup& setup,
                                 const std::string& sourceNode);

    // The HINT lines of a cdrecord write: the disc's capacity in KB (all,
    // current, usable after the lead-in allowance) after a blocks line, and
    // the track progress, which also sets the writer's percent and fifo
    // (and the reader's percent in a copy, with `source`).
    static void sendCapacity(Job& job, const MediumInfo& medium);
    static void sendTrackProgress(Job& job, const Cdrecord& cdrecord, WriterStatus& entry,
                                  WriterStatus* source);

private:
    int ownWriter() const;
    WriteSetup writeSetup(int writer, const Options& options);
    int configuredSpeed() const;
    // cdrecord -eject or -load on `writer`.
    void moveTray(int writer, const char* direction);

    Job& job;
};
