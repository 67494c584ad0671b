// The edition with DVD recording through the dvd+rw tools: growisofs writes a
// data session, an image file or a copy of the reader's disc and blanks
// rewritable DVDs, dvd+rw-format formats them, dvd+rw-mediainfo tells the
// inserted medium's type and whether it is blank. It replaces the plain
// server's medium-support check, blanking and DVD write, and gives its jobs
// cdrecord's runs for CDs. Every run works on the writer the calling thread
// holds ("Internal error: Has no writer" without one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Edition.h"
#include "recording/GrowisofsOutput.h"

class Job;
class Process;
class RecordingTools;
class WriterStatus;
struct WriterTable;

class DVDplusRW : public Edition {
public:
    // Where the quick blank's empty file system comes from.
    static constexpr const char* kBlankDirectory = "/tmp/Dravnel/blank";

    // cdrecord's runs for the CDs (CdrecordRuns).
    std::unique_ptr<RecordingTools> toolsFor(Job& job) override;
    void checkMediumSupport(const std::string& medium) override;
    // A DVD-RW or DVD+RW is blanked with growisofs, anything else by cdrecord.
    void blank(Job& job, const std::string& blankType) override;
    void writeDVD(Job& job) override;

    // The DVD types some configured writer writes, in the order of first
    // appearance writer by writer, separated by ", ".
    static std::string getSupportedMedia();
    static std::string supportedMedia(const WriterTable& writers);
    // One growisofs run for the current copy; raises its failure, with the
    // cause a line showed in `cause`.
    static void growisofs(Job& job, GrowisofsOutput::Failure& cause);
    static void run_DVDplusRW_format(Job& job, bool force);
    // Stores the medium's type and blank flag in the writer's MediumInfo.
    static void run_DVDplusRW_mediainfo(Job& job);

protected:
    // The writer the calling thread holds; "Internal error: Has no writer".
    static int ownWriter();
    // Runs the started DVD tool `process`: its lines go to the client as
    // MKISOFS lines, the percent `percentOf` finds in a line to the client
    // and the writer's entry. Silence raises `timeoutText`.
    static void runWithPercent(Job& job, Process& process, const char* timeoutText,
                               WriterStatus& entry,
                               const std::function<std::optional<double>(const char*)>& percentOf);
};
