/*
 * Puts a burn job into the queue of every writer that can burn its medium at the wanted speed,
 * waits until it is first in one of them, and runs the burn on that writer. Queue i belongs to
 * writer i of the configuration, and the same index selects the writer's status entry. runOnWriter
 * drives the whole path: add, then reserveDevice, which waits and calls take, then the burn step.
 * The key stays at the head of the chosen queue during the burn, which keeps the jobs behind it
 * waiting. One mutex covers changes that span several queues.
 */
#include "protocol/WriterQueues.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/Config.h"
#include "config/ToolChecks.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Job.h"
#include "protocol/QueueWaiter.h"
#include "protocol/WriterStatus.h"

namespace {

// One value for all objects of the process, read afresh before each wait, so a change takes effect
// from the next poll on.
std::atomic<int> pollMilliseconds{1000};

}  // namespace

// The body reads config, not snapshot, because the parameter has been moved from by then.
WriterQueues::WriterQueues(std::shared_ptr<const Config> snapshot) : config(std::move(snapshot)) {
    const int count = config->writers.count;
    for (int i = 0; i < count; ++i)
        queues.push_back(std::make_unique<Queue>());
    Log::instance().logf(5, "numOfQueues = %d", count);
    if (count > 0)
        Log::instance().logf(1, "CD-writer used: \"%s\"", config->writers[0].devArg.cstr());
    // The weak pointer keeps this function from prolonging the configuration's life; once that is
    // gone, the call does nothing.
    prepareDevice = [weakConfig = std::weak_ptr<const Config>(config)](int writer) {
        std::shared_ptr<const Config> current = weakConfig.lock();
        if (!current)
            return;
        // The checks work on a configuration of their own; the published
        // snapshot stays untouched.
        std::unique_ptr<Config> copy = current->copy();
        ToolChecks(*copy).prepareDevice(writer);
    };
}

void WriterQueues::setPollMilliseconds(int milliseconds) {
    pollMilliseconds = milliseconds;
}

// The name must match exactly, including case. An unknown medium gives 0, which writes() treats
// like a writer that cannot burn it.
int WriterQueues::mediumSpeed(const WriterInfo& writer, const std::string& medium) {
    const struct {
        const char* name;
        int WriterInfo::*speed;
    } media[] = {
        {"CD", &WriterInfo::speedCD},          {"CD-R", &WriterInfo::speedCDR},
        {"CD-RW", &WriterInfo::speedCDRW},     {"DVD", &WriterInfo::speedDVD},
        {"DVD-R", &WriterInfo::speedDVDR},     {"DVD-RW", &WriterInfo::speedDVDRW},
        {"DVD+R", &WriterInfo::speedDVDplusR}, {"DVD+RW", &WriterInfo::speedDVDplusRW},
        {"DVD-RAM", &WriterInfo::speedDVDRAM}, {"DVD+R DL", &WriterInfo::speedDVDplusRDL},
    };
    for (const auto& entry : media)
        if (medium == entry.name)
            return writer.*entry.speed;
    return 0;
}

namespace {

// A best speed of 16 accepts requests for 8 or 16 but not 24. The test for best > 0 matters when
// the request is 0, which would otherwise match a writer without support for the medium.
bool writes(const WriterInfo& writer, const std::string& medium, int speed) {
    int best = WriterQueues::mediumSpeed(writer, medium);
    return best > 0 && best >= speed;
}

}  // namespace

int WriterQueues::eligibleWriters(const std::string& medium, int speed) const {
    int count = 0;
    for (size_t i = 0; i < queues.size(); ++i)
        if (writes(config->writers[static_cast<int>(i)], medium, speed))
            ++count;
    return count;
}

// Returns the number of queues entered. The mutex is held throughout, so rank and take never see a
// key that has entered only some of its queues.
int WriterQueues::add(int key, const std::string& medium, int speed) {
    std::lock_guard<std::mutex> guard(setMutex);
    std::vector<Queue*> eligible;
    for (size_t i = 0; i < queues.size(); ++i)
        if (writes(config->writers[static_cast<int>(i)], medium, speed))
            eligible.push_back(queues[i].get());
    if (eligible.empty())
        throw new Exception("No %dx %s writer available!", speed, medium.c_str());
    // All or nothing: a full queue takes the key out of those it entered.
    size_t entered = 0;
    try {
        for (; entered < eligible.size(); ++entered)
            eligible[entered]->add(key);
    } catch (Exception*) {
        // If the third of three queues throws, entered is 2 and the key leaves the first two; the
        // queue that threw is not touched.
        for (size_t i = 0; i < entered; ++i)
            eligible[i]->remove(key);
        throw;
    }
    return static_cast<int>(eligible.size());
}

void WriterQueues::add(int key) {
    add(key, "CD-R", 1);
}

// The best place over all queues, or kAbsent when the key is in none.
int WriterQueues::rank(int key) {
    std::lock_guard<std::mutex> guard(setMutex);
    int best = kAbsent;
    for (size_t i = 0; i < queues.size(); ++i) {
        int rank = queues[i]->rank(key);
        Log::instance().debug("WriterQueues", "getRank queue = %d rank = %d", static_cast<int>(i),
                              rank);
        if (rank < best)
            best = rank;
    }
    return best;
}

void WriterQueues::remove(int key) {
    std::lock_guard<std::mutex> guard(setMutex);
    for (auto& queue : queues)
        queue->remove(key);
}

std::vector<int> WriterQueues::queueLengths() {
    std::lock_guard<std::mutex> guard(setMutex);
    std::vector<int> lengths;
    for (const std::unique_ptr<Queue>& queue : queues)
        lengths.push_back(queue->size());
    return lengths;
}

// Keeps the key only in the first queue where it is at the head and withdraws it from the others,
// even from one where it is also first. At the head of queues 1 and 2, it returns 1 and leaves 2.
// Returns -1 when the key heads no queue, and then it is in none any more.
int WriterQueues::take(int key) {
    std::lock_guard<std::mutex> guard(setMutex);
    int taken = -1;
    for (size_t i = 0; i < queues.size(); ++i) {
        if (taken < 0 && queues[i]->rank(key) == 0)
            taken = static_cast<int>(i);
        else
            queues[i]->remove(key);
    }
    return taken;
}

// Returns true when the waiter gave up, false once the rank is at most `limit`. The waiter hears
// only of improvements: with limit 0, rank 2 is reported as 2, and nothing more follows until the
// rank falls to 1.
bool WriterQueues::waitForService(QueueWaiter& waiter, Queue& queue, int limit, int key) {
    Log& log = Log::instance();
    log.logf(2, "Server::waitForService %d", limit);
    int rank = queue.rank(key);
    int reported = -1;
    while (rank > limit) {
        if (reported < 0 || rank < reported) {
            log.logf(3, "Server::waitForService until %d now %d", limit + 1, rank + 1);
            waiter.rankChanged(rank - limit);
            reported = rank;
        }
        const bool cancelled = waiter.waitCancelled(pollMilliseconds.load());
        rank = queue.rank(key);
        // Checked before the cancellation, so a turn that arrives during the same poll wins.
        if (rank <= limit)
            break;
        if (cancelled) {
            log.log(2, "Server::waitForService cancelled");
            return true;
        }
    }
    log.logf(2, "Server::waitForService %d <= %d", rank, limit);
    return false;
}

// Passes this object as the queue, so the wait ends when the key is first at any writer. A
// negative key changes only the wording of the errors, to "reader".
int WriterQueues::reserveDevice(Job& job, int key) {
    if (waitForService(job, *this, 0, key)) {
        job.cancelJob();
        throw new Exception("waiting for %s cancelled", key < 0 ? "reader" : "writer");
    }
    const int writer = take(key);
    if (writer < 0)
        throw new Exception("waiting for %s cancelled", key < 0 ? "reader" : "writer");
    WriterStatus& entry = WriterStatus::at(writer);
    if (entry.state.load() != WriterStatus::kFree)
        Log::instance().logf(1, "FIXME: Server::reserveDevice %d %d", key, writer);
    // Read here, on a thread of the job: other threads show it as it stood.
    entry.setHolder(job.owner.clientUserName + "@" + job.owner.peerAddress);
    entry.job = &job;
    entry.owner = Thread::currentThread();
    entry.state = WriterStatus::kReserved;
    // waitForCD is in minutes: 5 puts the deadline 300 seconds from now.
    entry.reservationDeadline = time(nullptr) + static_cast<time_t>(config->waitForCD) * 60;
    if (prepareDevice)
        prepareDevice(writer);
    return writer;
}

void WriterQueues::runOnWriter(Job& job, int key, const std::function<void(int writer)>& burnStep) {
    const std::string medium = job.options.medium.empty() ? "CD-R" : job.options.medium;
    const int speed = job.options.speed == 0 ? 1 : job.options.speed;
    // The refusal shows the options as the client left them.
    if (eligibleWriters(medium, speed) == 0)
        throw new Exception("No %dx %s writer available!", job.options.speed,
                            job.options.medium.c_str());
    add(key, medium, speed);
    // The key leaves the queues however the job ends.
    struct Leave {
        WriterQueues& queues;
        int key;
        ~Leave() { queues.remove(key); }
    } leave{*this, key};
    const int writer = reserveDevice(job, key);
    // Declared after Leave and so destroyed before it: the status entry is released first, and
    // only then can the next key move to the head of this queue.
    struct Release {
        int writer;
        ~Release() { WriterStatus::at(writer).release(); }
    } release{writer};
    burnStep(writer);
    const std::shared_ptr<const Config>& current = config;
    // Reached only when the burn step did not throw, and while the writer is still held, so the
    // next job cannot yet be using the image file. A failing truncate is ignored.
    if (current->removeSessions && !current->imageOnTheFly)
        (void)truncate(current->writers[writer].imageFile.cstr(), 0);
}
