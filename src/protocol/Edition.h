// What the edition of the daemon adds to the plain CD server: its tools,
// the media it writes and the checks of an inserted disc, the features a
// new connection hears of, and how uploads of files the server already has
// are taken. A connection holds one Edition object (it may keep state of
// that connection's uploads) and lends it to each of its jobs; a job
// without a connection gets one of its own.
//
// This base class is the plain CD server: no DVD, no keys, no recording
// tools (its jobs are refused), uploads stored as they come.
#pragma once

#include <memory>
#include <string>

class Connection;
class InputStream;
class Job;
class JobSink;
class RecordingTools;

class Edition {
public:
    virtual ~Edition() = default;

    // ---- For a job.
    // The recording layer's tool runs for `job`; none here.
    virtual std::unique_ptr<RecordingTools> toolsFor(Job& job);
    // The text for an image's preparer field; here the text unchanged.
    virtual std::string preparerText(const Job& job, const std::string& text);
    // Whether the disc in the part's writer may be used. Here: unless the
    // job rejects discs without a user ID, any disc; otherwise only a blank
    // one (a used disc is ejected).
    virtual bool isMediumOK(Job& job);
    // Reads the disc's table of contents into the writer's MediumInfo.
    virtual void readTOC(Job& job);
    virtual void blank(Job& job, const std::string& blankType);
    // Writes the current copy onto a DVD; nothing here.
    virtual void writeDVD(Job& job);
    // One code line 199 per configured writer while a job waits; none here.
    virtual void sendWriterStates(JobSink& sink);
    // Closes the tray of the part's writer after an accept command.
    virtual void closeTray(Job& job);

    // ---- For a connection.
    // Returns when DVDs of type `medium` can be written; raises otherwise.
    virtual void checkMediumSupport(const std::string& medium);
    // The HINT lines of the greeting that tell the client what is offered,
    // after the plain server's own.
    virtual void sendFeatures(Connection& connection);
    // The upload steps behind putFileStart, putFileContinue and putFileEnd
    // on the connection's open session. `reference` names a file of the
    // server that may stand in for the upload (ignored here); putFileContinue
    // returns the text of its OK line.
    virtual void putFileStart(Connection& connection, const std::string& target,
                              const std::string& reference);
    virtual std::string putFileContinue(Connection& connection, InputStream* in, long long bytes,
                                        long long& consumed);
    virtual void putFileEnd(Connection& connection, int mode, long long modificationTime);
};
