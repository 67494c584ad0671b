// The writer queues: one first-come Queue per configured writer. A job enters
// the queue of every writer that writes its medium at its speed, waits until
// it is first in one of them, takes that writer (recording itself in the
// writer's WriterStatus entry), runs, and leaves all queues again.
//
// Built by RuntimeObjects for one configuration snapshot; after a reload a
// new object replaces it. As a Queue, its rank is the best rank over all
// writer queues, so waitForService serves it and the session queue alike.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/Queue.h"

class Config;
class Job;
class QueueWaiter;
struct WriterInfo;

class WriterQueues : public Queue {
public:
    // One queue per writer of `config` (kept for the speeds and the drives).
    explicit WriterQueues(std::shared_ptr<const Config> config);

    // Enters `key` into the queue of every eligible writer, all at once.
    // Returns the number of queues entered; raises "No <speed>x <medium>
    // writer available!" when none is eligible, or "too many users at the
    // same time" when a queue is full.
    int add(int key, const std::string& medium, int speed);
    // A job without medium or speed: a CD-R at speed 1.
    void add(int key) override;
    // The best rank of `key` over the writer queues, kAbsent when in none.
    int rank(int key) override;
    // Takes `key` out of every writer queue.
    void remove(int key) override;
    // The first writer whose queue has `key` in front; the key leaves every
    // other queue. -1 when it is in front nowhere.
    int take(int key);
    int queueCount() const { return static_cast<int>(queues.size()); }
    // The number of keys waiting in each writer's queue, in writer order.
    std::vector<int> queueLengths();
    // How many writers write `medium` at `speed` or faster.
    int eligibleWriters(const std::string& medium, int speed) const;
    // The writer's highest speed for the medium name (0: it does not write
    // it; so does an unknown name).
    static int mediumSpeed(const WriterInfo& writer, const std::string& medium);

    // Waits until `key` has at most rank `limit` in `queue`, telling the
    // waiter whenever its place improves and letting it watch for a cancel
    // meanwhile. Returns true when the wait was cancelled.
    static bool waitForService(QueueWaiter& waiter, Queue& queue, int limit, int key);
    // Waits in the writer queues for `key`, takes a writer and reserves its
    // WriterStatus entry for this job and thread; returns its number.
    // Raises "waiting for writer cancelled" (or "reader" for negative keys).
    int reserveDevice(Job& job, int key);
    // The whole life of a job part on a writer: queue by the job's
    // medium and speed, reserve, run `burnStep` with the writer number, free
    // the entry. The key leaves the queues also on failure.
    void runOnWriter(Job& job, int key, const std::function<void(int writer)>& burnStep);

    // Gives the daemon the use of a writer's device node before a job;
    // by default through the privileged helper. Tests replace it.
    std::function<void(int writer)> prepareDevice;

    // How long waitForService watches the connection between two looks at
    // the rank; a second, shorter in tests.
    static void setPollMilliseconds(int milliseconds);

private:
    std::shared_ptr<const Config> config;
    // Guards the set as a whole, so a key enters or leaves all its queues at
    // once. Taken before the queues' own mutexes; after the store mutex.
    std::mutex setMutex;
    std::vector<std::unique_ptr<Queue>> queues;
};
