// The edition the daemon gives every protocol connection (one object each)
// and every job started elsewhere: medium keys and features on top of DVD
// recording.
//
// A client's key is written into the preparer field of every session it
// writes ("Key: " and the key); before another session goes onto a disc
// that is not blank, the key read back from it must be the one the client
// accepts, or the disc is ejected. The inserted medium must be of the type
// the client asked for. A client waiting in a writer queue sees every
// writer's state; a client on the same machine may have a server file linked
// instead of uploading a copy (UploadReference).
#pragma once

#include <string>

#include "recording/DVDplusRW.h"
#include "recording/UploadReference.h"

class ServerElite : public DVDplusRW {
public:
    std::string preparerText(const Job& job, const std::string& text) override;
    bool isMediumOK(Job& job) override;
    // Runs cdrecord -toc: the start of the disc's last session, the burnfree
    // flag, and for CDs the blank flag.
    void readTOC(Job& job) override;
    void sendWriterStates(JobSink& sink) override;
    void closeTray(Job& job) override;
    void sendFeatures(Connection& connection) override;
    void putFileStart(Connection& connection, const std::string& target,
                      const std::string& reference) override;
    std::string putFileContinue(Connection& connection, InputStream* in, long long bytes,
                                long long& consumed) override;
    void putFileEnd(Connection& connection, int mode, long long modificationTime) override;

    // Reads the preparer field of the disc's last session into MediumInfo.
    static void readISOHeader(Job& job);

    // The key in a preparer text that begins with "Key: " (any case);
    // false when the text carries none.
    static bool keyOf(const std::string& preparer, std::string& key);
    // The state text of a code 199 line for a writer in `state`.
    static std::string writerStateText(int state, int percent, long long secondsLeft,
                                       const std::string& holder);

private:
    // The disc may not be used: ejects it and says no.
    static bool refuse(Job& job);
    // The upload goes on as an ordinary one: the bytes compared so far and
    // the first `pending` bytes of the compare buffer go into the session.
    void storeAsUpload(Connection& connection, int pending);

    // The upload of the connection this object serves that may be a file
    // of the server's own.
    UploadReference uploadReference;
};
