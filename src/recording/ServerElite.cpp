/*
 * Decides whether the disc in a writer may be used, and serves clients the writer states, feature
 * hints and uploads. The disc check fills the writer's MediumInfo in steps: the table of contents
 * gives the last session's start, which the header read needs to find the preparer text and its
 * key. Uploads share one UploadReference between calls: while the bytes match a server file
 * nothing goes into the session, and the first difference turns the upload into an ordinary one.
 */
#include "recording/ServerElite.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/Connection.h"
#include "protocol/Job.h"
#include "protocol/JobSink.h"
#include "protocol/MediumInfo.h"
#include "protocol/RecordingTools.h"
#include "protocol/Session.h"
#include "protocol/WriterStatus.h"
#include "recording/Cdrecord.h"
#include "recording/CdrecordRuns.h"

// The key stands in front and ends at the comma, where keyOf() finds it again: key "abc" and text
// "x" give "Key: abc, x".
std::string ServerElite::preparerText(const Job& job, const std::string& text) {
    if (job.options.writeProtection.empty())
        return text;
    return "Key: " + job.options.writeProtection + ", " + text;
}

// A tray that fails to load does not stop the job here; the exception arrives as a pointer, so the
// handler has to delete it.
void ServerElite::closeTray(Job& job) {
    try {
        job.tools().loadTray();
    } catch (Exception* e) {
        delete e;
    }
}

// ---- The medium check.

bool ServerElite::keyOf(const std::string& preparer, std::string& key) {
    key.clear();
    if (strncasecmp(preparer.c_str(), "Key: ", 5) != 0)
        return false;
    // For "Key: abc, x" c is 3 and m is 8, so three characters from index 5 give "abc". Without a
    // ", " the key stays empty, yet the result is still true because the prefix was there.
    const size_t c = preparer.find(": ");
    const size_t m = preparer.find(", ");
    if (c != std::string::npos && m != std::string::npos && c + 2 < m)
        key = preparer.substr(c + 2, m - c - 2);
    return true;
}

bool ServerElite::refuse(Job& job) {
    job.tools().eject();
    return false;
}

bool ServerElite::isMediumOK(Job& job) {
    // What the client accepted while it waited counts.
    const Options options = job.settings();
    std::shared_ptr<const Config> config = Config::current();
    Log& log = Log::instance();
    const int writer = ownWriter();
    MediumInfo& medium = WriterStatus::at(writer).medium;
    // Has to come before the type test and before readTOC(), which leaves a DVD's blank flag as it
    // finds it.
    if (config->active().DVDSupport())
        run_DVDplusRW_mediainfo(job);
    const std::string type = medium.getMediumType();
    if (!options.medium.empty() && type != options.medium) {
        job.sendCode(901, type, 10);
        job.sendCode(901, options.medium + " expected, " + type + " found -> eject", 5);
        return refuse(job);
    }
    if (!config->active().writeProtection())
        return Edition::isMediumOK(job);

    log.log(5, "ServerElite::isMediumOK()");
    job.sendLine("HINT", "Medium detected. Reading TOC...");
    readTOC(job);
    // A blank disc has no key to compare, so it passes here unless the client rejects empty ones.
    if (medium.blank.load() == 1) {
        log.log(5, "medium is blank");
        if (options.rejectEmptyCD) {
            job.sendCode(902, "medium is blank -> eject", 5);
            return refuse(job);
        }
        return true;
    }
    log.log(5, "Medium not empty. Reading user ID...");
    job.sendLine("HINT", "Medium not empty. Reading user ID...");
    readISOHeader(job);
    std::string key;
    if (keyOf(medium.getPreparer(), key)) {
        if (!key.empty())
            job.sendCode(903, key, 10);
        log.logf(5, "medium has user ID \"%s\"", key.c_str());
        // Case is ignored, so "ABC" on the disc satisfies an accepted "abc".
        if (strcasecmp(key.c_str(), options.acceptKey.c_str()) == 0)
            return true;
        log.logf(5, "user ID \"%s\" != \"%s\"", key.c_str(), options.acceptKey.c_str());
        job.sendCode(905, "invalid user ID \"" + key + "\" -> eject", 5);
        return refuse(job);
    }
    log.log(5, "medium has no user ID");
    if (options.rejectWithoutUserID) {
        job.sendCode(904, "no user ID -> eject", 5);
        return refuse(job);
    }
    return true;
}

void ServerElite::readTOC(Job& job) {
    const int writer = ownWriter();
    WriterStatus& entry = WriterStatus::at(writer);
    MediumInfo& medium = entry.medium;
    Log& log = Log::instance();
    log.log(5, "ServerElite::readTOC() start");
    std::unique_ptr<Process> process = CdrecordRuns::cdrecordFor(writer);
    process->addArg("-toc");
    Cdrecord parser(&medium);
    medium.lastSessionStart = -1;
    // The burnfree flag is taken only when the parser reports a driver flags line, so other lines
    // cannot overwrite it.
    CdrecordRuns::runCdrecord(*process, parser, job.toolLogName(), [&](const char*) {
        if (parser.lineKind() == Cdrecord::kDriverFlags)
            entry.burnFreeSupported = parser.burnFreeDriver();
    });
    medium.lastSessionStart = parser.lastTrackStart();
    const int noTrack = parser.trackSeen() ? 0 : 1;
    // For a DVD the medium query has said whether it is blank.
    if (!medium.getMediumType().starts_with("DVD"))
        medium.blank = noTrack;
    log.logf(5, "ServerElite::readTOC() isBlank = %d", medium.blank.load() == 1 ? 1 : 0);
}

void ServerElite::readISOHeader(Job& job) {
    std::shared_ptr<const Config> config = Config::current();
    const int writer = ownWriter();
    MediumInfo& medium = WriterStatus::at(writer).medium;
    Log& log = Log::instance();
    log.log(5, "Server::readISOHeader() start");
    Process verify(config->toolPath("verify").cstr());
    verify.addArg("-readISOHeader");
    // This start comes from readTOC(), which therefore has to run first.
    verify.addArg("%d", medium.lastSessionStart.load());
    verify.addArg("%s", config->writers[writer].rawDevice.cstr());
    const std::string logName = job.toolLogName();
    verify.setLogFile(logName.c_str());
    verify.logCommandLine();
    verify.start(nullptr, false);
    // sizeof counts the terminating null, so 14 characters are compared and the value starts at
    // index 14.
    static const char kPreparer[] = "preparer ID = ";
    while (const char* line = verify.nextLine(0))
        if (strncmp(line, kPreparer, sizeof kPreparer - 1) == 0)
            medium.setPreparer(line + sizeof kPreparer - 1);
    verify.getResult();
    log.log(5, "Server::readISOHeader() end");
}

// ---- What waiting clients and new connections are told.

std::string ServerElite::writerStateText(int state, int percent, long long secondsLeft,
                                         const std::string& holder) {
    // Indexed by the distance from kBlanking, so the order here has to follow the state constants
    // up to kReading.
    static const char* const kStates[] = {"blanking", "creating image", "writing",
                                          "fixating", "verifying",      "reading"};
    char text[64];
    if (state == WriterStatus::kFree)
        return "free";
    if (state == WriterStatus::kReserved) {
        // A deadline already past shows as zero; 3725 seconds left give " 01:02:05".
        const long long left = std::max(0LL, secondsLeft);
        snprintf(text, sizeof text, " %02lld:%02lld:%02lld", left / 3600 % 24, left / 60 % 60,
                 left % 60);
        return "reserved" + (holder.empty() ? "" : " by " + holder) + text;
    }
    snprintf(text, sizeof text, " %d%%", percent);
    if (state >= WriterStatus::kBlanking && state <= WriterStatus::kReading)
        return kStates[state - WriterStatus::kBlanking] + std::string(text);
    return text;
}

void ServerElite::sendWriterStates(JobSink& sink) {
    std::shared_ptr<const Config> config = Config::current();
    const bool showUsers = config->active().showUsers();
    const time_t now = time(nullptr);
    for (int i = 0; i < config->writers.count && i < WriterStatus::kEntries; ++i) {
        const WriterStatus& entry = WriterStatus::at(i);
        const int state = entry.state.load();
        std::string holder;
        // The name is fetched only when the configuration lets users be shown; an empty one makes
        // writerStateText() leave out " by ".
        if (state == WriterStatus::kReserved && showUsers)
            holder = entry.holder();
        const std::string text =
            writerStateText(state, entry.percentDone.load(),
                            static_cast<long long>(entry.reservationDeadline.load() - now), holder);
        // Writers are numbered from 1 for the client: the first one, writing at 40 percent, gives
        // "1", its name and "writing 40%".
        sink.code(199, std::to_string(i + 1) + " " + config->writers[i].name.str() + " " + text,
                  10);
    }
}

void ServerElite::sendFeatures(Connection& connection) {
    std::shared_ptr<const Config> config = Config::current();
    if (config->active().importImageSupport())
        connection.sendLine("HINT", "importImageSupport");
    if (config->active().DVDSupport()) {
        const std::string media = getSupportedMedia();
        if (!media.empty())
            connection.sendLine("HINT", "media " + media);
    }
    if (config->active().managedAccounts())
        connection.sendLine("HINT", "managedAccounts");
    if (config->active().saveImageAs())
        connection.sendLine("HINT", "saveImageAs");
    if (config->active().writeProtection())
        connection.sendLine("HINT", "writeProtection");
}

// ---- Uploads of files the server already has.

void ServerElite::putFileStart(Connection& connection, const std::string& target,
                               const std::string& reference) {
    // Dropped before anything below can throw, so a comparison left from an earlier upload cannot
    // run on into this one.
    uploadReference.reset();
    connection.requireSession();
    // Only a client on the loopback address may name a server file; otherwise, or when the file
    // cannot be used, the call falls through to an ordinary upload.
    if (!reference.empty() && connection.client.peerAddress == "127.0.0.1") {
        std::shared_ptr<const Config> config = Config::current();
        const std::string real = UploadReference::usablePath(
            reference, {config->configDir.str(), config->active().spoolDir().str(),
                        config->active().logDir().str()});
        if (!real.empty() && uploadReference.begin(real, target)) {
            // An upload left open ends here, as a new one would end it.
            connection.session->putFileEnd(-1, 0);
            return;
        }
    }
    Edition::putFileStart(connection, target, "");
}

// The order keeps the content in upload order: open the session file, replay the compared bytes,
// then add the pending ones. The path, target and buffer are all read before the final reset().
void ServerElite::storeAsUpload(Connection& connection, int pending) {
    Session* session = connection.session.get();
    Log::instance().logf(3, "%s does not match", uploadReference.path().c_str());
    session->putFileStart(uploadReference.targetPath());
    const bool replayed = uploadReference.replayCompared(
        [&](const char* data, int count) { session->putFileContinue(data, count); });
    if (!replayed) {
        uploadReference.reset();
        throw new Exception("cannot open file");
    }
    if (pending > 0)
        session->putFileContinue(uploadReference.buffer(), pending);
    uploadReference.reset();
}

std::string ServerElite::putFileContinue(Connection& connection, InputStream* in, long long bytes,
                                         long long& consumed) {
    connection.requireSession();
    // No content is needed any more, but the client's bytes still have to be taken off the stream,
    // or the next read would meet them.
    if (uploadReference.linked) {
        consumed += in->skip(bytes);
        return "file linked";
    }
    if (!uploadReference.comparing())
        return Edition::putFileContinue(connection, in, bytes, consumed);
    while (bytes > 0) {
        const int want = static_cast<int>(std::min<long long>(bytes, UploadReference::kBufferSize));
        int got = 0;
        // A read may deliver less than asked, and the comparison takes the whole chunk at once.
        // consumed grows with each read, so it is right even when the stream ends early and this
        // throws.
        while (got < want) {
            const int r = in->read(uploadReference.buffer(), got, want - got);
            if (r <= 0) {
                uploadReference.reset();
                throw new Exception("unexpected end of inStream");
            }
            got += r;
            consumed += r;
        }
        // Subtracted before the comparison, so that after a mismatch the base edition reads only
        // what is still in the stream: if 10 bytes form one differing chunk, storeAsUpload()
        // stores them and the base call gets 0.
        bytes -= got;
        if (!uploadReference.matchesNext(got)) {
            storeAsUpload(connection, got);
            return Edition::putFileContinue(connection, in, bytes, consumed);
        }
    }
    return "file continued";
}

void ServerElite::putFileEnd(Connection& connection, int mode, long long modificationTime) {
    connection.requireSession();
    if (uploadReference.linked)
        return;
    if (!uploadReference.comparing()) {
        Edition::putFileEnd(connection, mode, modificationTime);
        return;
    }
    // Every byte sent has matched but the server file goes on, as with 10 bytes sent against a
    // file of 15, so the upload is stored as a file of its own.
    if (!uploadReference.wholeFileCompared()) {
        storeAsUpload(connection, 0);
        Edition::putFileEnd(connection, mode, modificationTime);
        return;
    }
    // Both names are copied before reset(). The linked flag is set only after linkFile() returns,
    // so an exception from it leaves the flag unset here.
    const std::string source = uploadReference.path();
    const std::string target = uploadReference.targetPath();
    uploadReference.reset();
    connection.session->linkFile(source, target);
    uploadReference.linked = true;
    Log::instance().logf(3, "%s linked to %s", target.c_str(), source.c_str());
}
