/*
 * Supplies the plain CD server's answers to the questions that jobs and connections put to their
 * edition. Disc work is passed to the job's recording tools and upload steps to the connection's
 * open session, while the DVD, tray and feature hooks do nothing. The disc check goes through the
 * virtual readTOC, so an edition that overrides the reading also changes what the check sees.
 */
#include "protocol/Edition.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Connection.h"
#include "protocol/Job.h"
#include "protocol/MediumInfo.h"
#include "protocol/RecordingTools.h"
#include "protocol/Session.h"
#include "protocol/WriterStatus.h"

std::unique_ptr<RecordingTools> Edition::toolsFor(Job&) {
    return nullptr;
}

std::string Edition::preparerText(const Job&, const std::string& text) {
    return text;
}

bool Edition::isMediumOK(Job& job) {
    Log& log = Log::instance();
    log.log(5, "Server::isMediumOK()");
    if (!job.settings().rejectWithoutUserID)
        return true;
    // A negative index means this process has no writer entry, and at() must not be asked for it.
    const int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    // Only this disc's TOC tells: one that cannot be read leaves the disc
    // unknown, never blank as the disc before may have been.
    MediumInfo& medium = WriterStatus::at(own).medium;
    try {
        readTOC(job);
    } catch (Exception* e) {
        delete e;
        medium.blank = -1;
    }
    // Only 1 counts as blank. Both a used disc and the unknown state -1 set above lead to the
    // ejection, so an unreadable disc is never written on by mistake.
    if (medium.blank.load() == 1)
        return true;
    log.log(5, "not empty -> eject");
    job.sendLine("HINT", "not empty -> eject");
    job.tools().eject();
    return false;
}

void Edition::readTOC(Job& job) {
    job.tools().readTOC();
}

void Edition::blank(Job& job, const std::string& blankType) {
    job.tools().run_cdrecordBlank(blankType);
}

void Edition::writeDVD(Job&) {}

void Edition::sendWriterStates(JobSink&) {}

void Edition::closeTray(Job&) {}

// Raises for every type. The CD types do not get here from commandSetMedium, which accepts them
// itself.
void Edition::checkMediumSupport(const std::string& medium) {
    throw new Exception("This version of Dravnel has no %s support!", medium.c_str());
}

void Edition::sendFeatures(Connection&) {}

void Edition::putFileStart(Connection& connection, const std::string& target, const std::string&) {
    // The session pointer is used on the next line, so the check is made here too and does not
    // depend on the caller.
    connection.requireSession();
    connection.session->putFileStart(target);
}

std::string Edition::putFileContinue(Connection& connection, InputStream* in, long long bytes,
                                     long long& consumed) {
    connection.requireSession();
    connection.session->putFileContinue(in, bytes, consumed);
    return "file continued";
}

void Edition::putFileEnd(Connection& connection, int mode, long long modificationTime) {
    connection.requireSession();
    connection.session->putFileEnd(mode, modificationTime);
}
