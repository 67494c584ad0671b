// The protocol session with DVD recording through the dvd+rw tools: growisofs
// writes a data session, an image file or a copy of the reader's disc and
// blanks rewritable DVDs, dvd+rw-format formats them, dvd+rw-mediainfo tells
// the inserted medium's type and whether it is blank. It replaces the
// medium-support check, blanking and the DVD write of Connection. Every run
// works on the writer the calling thread holds ("Internal error: Has no
// writer" without one).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocol/Connection.h"
#include "recording/GrowisofsOutput.h"

class Process;
class WriterStatus;
struct WriterTable;

class DVDplusRW : public Connection {
public:
    explicit DVDplusRW(Socket* socket);
    ~DVDplusRW() override;

    // Where the quick blank's empty file system comes from.
    static constexpr const char* kBlankDirectory = "/tmp/Dravnel/blank";

    void checkMediumSupport(const std::string& medium) override;
    void run_cdrecordBlank(const std::string& blankType) override;
    void writeDVD() override;

    // The DVD types some configured writer writes, in the order of first
    // appearance writer by writer, separated by ", ".
    std::string getSupportedMedia();
    static std::string supportedMedia(const WriterTable& writers);
    // One growisofs run for the current copy; raises its failure, with the
    // cause a line showed in `cause`.
    void growisofs(GrowisofsOutput::Failure& cause);
    void run_DVDplusRW_format(bool force);
    // Stores the medium's type and blank flag in the writer's MediumInfo.
    void run_DVDplusRW_mediainfo();

protected:
    int ownWriter() const;
    // Runs the started DVD tool `process`: its lines go to the client as
    // MKISOFS lines, the percent `percentOf` finds in a line to the client
    // and the writer's entry. Silence raises `timeoutText`.
    void runWithPercent(Process& process, const char* timeoutText, WriterStatus& entry,
                        const std::function<std::optional<double>(const char*)>& percentOf);
};
