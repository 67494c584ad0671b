// Runs Thread objects on system threads that are kept for the next one, so a
// short job (one HTTP request on a new connection) does not pay for creating
// and tearing down a thread: a new stack mapped, and unmapped again, which
// stalls every other thread of the process. Each job keeps its own Thread
// identity (number, currentThread()) and is deleted when its run() returns,
// exactly as after Thread::start().
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class Thread;

class ThreadPool {
public:
    // Keeps up to `maxIdle` threads waiting for work; more end after their job.
    explicit ThreadPool(int maxIdle);
    // Waiting threads end; threads still running a job end after it.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs `thread` on a waiting system thread, or on a new one when none
    // waits. Returns 0, or the error of the thread creation (the object then
    // is left to the caller). Never waits for a job to end.
    int start(Thread* thread);

    // Threads waiting for work now.
    int idleThreads() const;

private:
    struct Shared {
        // Guards the fields below; a leaf lock.
        std::mutex lock;
        std::condition_variable workArrived;
        // Jobs handed over, each promised to one waiting thread.
        std::deque<Thread*> jobs;
        // Threads waiting for a job, those with a promised job included.
        int waiting = 0;
        int maxIdle = 0;
        bool closing = false;
    };
    // What a new system thread starts with.
    struct WorkerStart {
        std::shared_ptr<Shared> shared;
        Thread* job;
    };

    static void* workerEntry(void* first);
    // Runs `job`, then the jobs handed to this thread until it is not needed.
    static void work(const std::shared_ptr<Shared>& shared, Thread* job);

    std::shared_ptr<Shared> shared;
};
