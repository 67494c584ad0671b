#include "daemon/BrowserJobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Connection.h"
#include "protocol/ImageFileSink.h"
#include "protocol/Job.h"
#include "protocol/JobRecord.h"
#include "protocol/JobRecordSink.h"
#include "protocol/LiveSessions.h"
#include "protocol/Session.h"
#include "recording/ServerElite.h"

namespace {

// One running job and everything it uses, owned by its thread.
struct Run {
    LiveSessions::Presence presence;  // a reload waits for the job's end
    std::unique_ptr<Session> session;
    std::unique_ptr<JobSink> sink;
    std::shared_ptr<JobRecord> record;
    std::unique_ptr<Job> job;
    JobRequest::Kind kind = JobRequest::Kind::kBurn;
};

void runJob(const std::unique_ptr<Run>& run) {
    Log& log = Log::instance();
    try {
        if (run->kind == JobRequest::Kind::kImage)
            run->job->createImage();
        else
            run->job->burnSession();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        log.logf(2, "job %d: %s", run->record->id(), owned->message.cstr());
        run->record->finish(false, owned->message.str());
    } catch (const std::exception& e) {
        log.logf(1, "job %d: exception: %s", run->record->id(), e.what());
        run->record->finish(false, e.what());
    }
    // A job that ended without a final line ended with nothing done.
    run->record->finish(false, "job ended");
}

// The job's thread is one of the daemon's own Threads: the writer it reserves
// is recorded as that Thread's, which the burn looks up.
class JobThread : public Thread {
public:
    explicit JobThread(std::unique_ptr<Run> run) : job(std::move(run)) {}
    void run() override { runJob(job); }

private:
    std::unique_ptr<Run> job;
};

}  // namespace

void BrowserJobs::install() {
    JobService::setStarter(&BrowserJobs::start);
    // The records of an earlier run are gone, and with them the right to
    // download its images.
    const std::string directory =
        Config::current()->active().spoolDir().str() + "/" + kImageDirectory;
    for (const std::string& name : Directory(directory).names())
        if (name.starts_with("job") && name.ends_with(".iso"))
            unlink((directory + "/" + name).c_str());
}

std::string BrowserJobs::imagePath(const std::string& spoolDir, int id) {
    return spoolDir + "/" + kImageDirectory + "/job" + std::to_string(id) + ".iso";
}

void BrowserJobs::start(JobRequest& request, std::shared_ptr<JobRecord> record) {
    if (!request.session)
        throw new Exception("no open session");
    // As burnSession and createImage check on a connection, before a thread
    // starts: also ends an audio track still being converted.
    if (!request.session->firstTrack())
        throw new Exception("empty session");
    if (!request.session->conversionFailure().empty())
        throw new Exception("%s", request.session->conversionFailure().c_str());

    auto run = std::make_unique<Run>();
    run->kind = request.kind;
    run->record = record;
    if (request.kind == JobRequest::Kind::kImage) {
        const std::string spool = Config::current()->active().spoolDir().str();
        const std::string directory = spool + "/" + kImageDirectory;
        if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            throw new Exception("cannot create image file");
        run->sink = std::make_unique<ImageFileSink>(record, imagePath(spool, record->id()));
    } else {
        run->sink = std::make_unique<JobRecordSink>(record);
    }
    run->session = std::move(request.session);
    Job::Owner who;
    who.userId = request.user;
    who.loggedIn = true;
    who.clientUserName = request.user;
    who.peerAddress = request.peerAddress;
    who.number = JobService::nextKey();
    who.startTime = time(nullptr);
    who.sessionTime = who.startTime;
    Options options = request.options;
    // Nobody is there to answer a question while the job waits.
    options.burnOffline = 1;
    run->job = std::make_unique<Job>(*run->sink, std::make_shared<ServerElite>(), std::move(who),
                                     options, run->session.get());
    Log::instance().logf(2, "job %d of %s started from %s", record->id(), request.user.c_str(),
                         request.peerAddress.c_str());
    auto* thread = new JobThread(std::move(run));
    if (thread->start() != 0) {
        delete thread;
        throw new Exception("cannot start the job");
    }
}
