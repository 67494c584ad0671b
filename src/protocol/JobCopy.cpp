// The jobs that read discs: readImage (a disc into the session as an image),
// burnCopy (a master CD in a reader drive onto discs in a writer) and the
// verification of a written disc. The tools run through the recording layer.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "protocol/Edition.h"
#include "protocol/Job.h"
#include "protocol/RecordingTools.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Session.h"
#include "protocol/WriterQueues.h"
#include "protocol/WriterStatus.h"

namespace {

int ownWriter() {
    int own = WriterStatus::findOwnEntry();
    if (own < 0)
        throw new Exception("Internal error: Has no writer");
    return own;
}

// One drive held for a job: queued by medium and speed, reserved, and given
// back (entry free, key out of every queue) however the job ends.
class DriveHold {
public:
    DriveHold(WriterQueues& queues, Job& job, int key, const std::string& medium, int speed)
        : queues(queues), key(key) {
        queues.add(key, medium, speed);
        try {
            drive = queues.reserveDevice(job, key);
        } catch (Exception*) {
            queues.remove(key);
            throw;
        }
    }
    ~DriveHold() {
        WriterStatus::at(drive).release();
        queues.remove(key);
    }
    DriveHold(const DriveHold&) = delete;
    DriveHold& operator=(const DriveHold&) = delete;

    int drive = -1;

private:
    WriterQueues& queues;
    const int key;
};

}  // namespace

// ---- readImage.

void Job::readImage() {
    std::shared_ptr<const Config> config = Config::current();
    std::shared_ptr<WriterQueues> queues = RuntimeObjects::writerQueues();
    if (!queues)
        throw new Exception("No writer available!");
    cancelSeen = false;
    DriveHold hold(*queues, *this, owner.number * 100,
                   options.medium.empty() ? "CD-R" : options.medium, 1);
    WriterStatus& entry = WriterStatus::at(hold.drive);
    try {
        waitForMedium();
        policy->readTOC(*this);
        sendLine("HINT", "cdrecord started");
        entry.state = WriterStatus::kReading;
        const long long size = tools().run_readcd(0, 0);
        tools().run_readcd(0, size);
        entry.percentDone = 100;
        tools().eject();
    } catch (Exception*) {
        ejectAfterFailure(*config);
        throw;
    }
    Log::instance().log(3, "readcd success");
    replyOK("readcd success");
}

// ---- burnCopy.

void Job::copyDisc() {
    std::shared_ptr<const Config> config = Config::current();
    std::shared_ptr<WriterQueues> queues = RuntimeObjects::writerQueues();
    if (!queues)
        throw new Exception("No writer available!");
    Log& log = Log::instance();
    cancelSeen = false;

    // A negative key: the wait for it reads as one for a reader.
    DriveHold reader(*queues, *this, -(owner.number * 100 + 1), "CD", 1);
    WriterStatus& master = WriterStatus::at(reader.drive);
    // The thread's own entry stays its writer; the reader is only held.
    master.owner = nullptr;
    readerDrive = reader.drive;
    struct ForgetReader {
        Job& job;
        ~ForgetReader() { job.readerDrive = -1; }
    } forget{*this};
    tools().ejectReader();

    queues->runOnWriter(*this, owner.number * 100, [&](int writer) {
        WriterStatus& entry = WriterStatus::at(writer);
        entry.writeStartTime = time(nullptr);
        // A copy onto a DVD is made from a master DVD.
        const char* masterKind = options.medium.rfind("DVD", 0) == 0 ? "DVD" : "CD";
        sendLine("INFO", std::string("Please insert the master ") + masterKind +
                             " into the drive No. " + std::to_string(reader.drive + 1) + " (" +
                             config->writers[reader.drive].name.str() + ")!");
        try {
            for (int copy = 1; copy <= options.copies; ++copy) {
                waitForMedium();
                log.log(5, "Choosing command...");
                std::string tool;
                std::string types = "C";
                if (entry.medium.getMediumType().starts_with("DVD")) {
                    tool = "growisofs";
                    types += "D";
                    sendLine("HINT", "cdrecord started");
                    master.state = WriterStatus::kReading;
                    log.log(5, "Choosing command... " + tool);
                    dvdMode = 0;  // a copy of the disc in the reader drive
                    policy->writeDVD(*this);
                    if (options.verify)
                        verify();
                } else {
                    if (options.blankTOC) {
                        sendLine("HINT", "blanking TOC");
                        policy->blank(*this, "fast");
                    }
                    sendLine("HINT", "cdrecord started");
                    master.state = WriterStatus::kReading;
                    if (config->active().cdrdao()) {
                        tool = "cdrdao";
                        log.log(5, "Choosing command... " + tool);
                        entry.medium.dataTrack = 0;
                        tools().run_cdrdaoCopy();
                        // Only a data track can be compared.
                        if (options.verify && entry.medium.dataTrack.load() == 1)
                            verify();
                    } else {
                        tool = "cdrecord";
                        log.log(5, "Choosing command... " + tool);
                        tools().run_cdrecordCopy();
                        if (options.verify)
                            verify();
                    }
                }
                writeSessionRecord(types, "OK");
                tools().eject();
                if (options.copies <= 1)
                    log.logf(3, "%s success", tool.c_str());
                else
                    log.logf(3, "%s success (copy %d)", tool.c_str(), copy);
            }
            tools().ejectReader();
        } catch (Exception*) {
            ejectAfterFailure(*config);
            entry.state = WriterStatus::kFree;
            throw;
        }
        entry.state = WriterStatus::kFree;
    });
    replyOK("cdrecord success");
}

// ---- Verification.

void Job::verify() {
    std::shared_ptr<const Config> config = Config::current();
    Log::instance().log(3, "Server::verify()");
    // Nothing was really written.
    if (options.laserOff || !config->laser)
        return;
    const int writer = ownWriter();
    // A copy compares with its master, a session with what it was made of.
    const int reader = readerDrive.load();
    std::string source;
    bool dataSession = false;
    if (reader >= 0) {
        source = config->writers[reader].rawDevice.str();
    } else {
        source = session().trackPaths().empty() ? "" : session().trackPaths().front();
        dataSession = File::isDirectory(source);
        // An audio session has nothing to compare.
        if (!dataSession && source.find(".iso") == std::string::npos)
            return;
    }
    WriterStatus& entry = WriterStatus::at(writer);
    entry.percentDone = 0;
    entry.state = WriterStatus::kVerifying;
    sendLine("HINT", "verifying");
    if (!trayLoaded) {
        trayLoaded = true;
    } else {
        // The drive reads the new disc afresh.
        tools().eject();
        tools().loadTray();
    }
    tools().run_readcd();
    tools().run_verify(source, dataSession);
}
