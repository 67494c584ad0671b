// The tool runs the burn job flow needs, as the recording layer provides them
// for one connection: the image builder, cdrecord's writes and blanking, and
// the small cdrecord runs that examine the medium and move the tray. Each runs
// on the calling thread for the writer that thread holds.
//
// The job flow lives with the connection (Connection) but the drivers sit in the
// layer above it; the session classes of that layer install their drivers
// with Connection::setRecordingTools, and a Connection without them refuses jobs.
#pragma once

#include <string>

class RecordingTools {
public:
    virtual ~RecordingTools();

    // Builds the session's image (a file, or only its size when images go
    // straight into cdrecord). "can't make CD-image", "mkisofs timeout".
    virtual void run_mkisofs() = 0;
    // Writes the session with cdrecord, retrying as the failure allows.
    virtual void run_cdrecord() = 0;
    virtual void run_cdrecordBlank(const std::string& blankType) = 0;
    // Builds the image without a writer and streams it to the client, then
    // completes the command.
    virtual void createISOImage() = 0;

    // Medium queries that fill the writer's MediumInfo.
    virtual void readATIP() = 0;
    virtual void readTOC() = 0;
    virtual void readMsinfo() = 0;
    // 0 when a disc is ready in the writer, 1 otherwise; `openTray` opens an
    // empty drive so that a disc can be put in.
    virtual int noDisc(bool openTray) = 0;
    virtual void eject() = 0;
    virtual void loadTray() = 0;

    // ---- Reading, copying and verifying.
    // Reads sectors with readcd: with `count` 0 only the start of the disc,
    // returning the ISO 9660 volume size in sectors; otherwise appends
    // `count` sectors to the session's current track. "readcd timeout",
    // "readcd failed".
    virtual long long run_readcd(long long start, long long count) = 0;
    // Two sectors into a scratch file, so the drive reads a fresh disc.
    virtual void run_readcd() = 0;
    // Copies the disc in the connection's reader drive to the writer.
    virtual void run_cdrdaoCopy() = 0;
    virtual void run_cdrecordCopy() = 0;
    virtual void ejectReader() = 0;
    // Compares the disc in the writer with `source` through the verify
    // program; `dataSession` makes each difference count as a verify error.
    // Returns when the disc is good or the client cancelled.
    virtual void run_verify(const std::string& source, bool dataSession) = 0;
};
