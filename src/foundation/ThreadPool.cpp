#include "foundation/ThreadPool.h"

#include <pthread.h>

#include "foundation/Thread.h"

ThreadPool::ThreadPool(int maxIdle) : shared(std::make_shared<Shared>()) {
    shared->maxIdle = maxIdle;
}

ThreadPool::~ThreadPool() {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->closing = true;
    shared->workArrived.notify_all();
}

int ThreadPool::start(Thread* thread) {
    bool handedOver = false;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        // A job goes to a waiting thread only when one is still without a
        // promised job; a thread that takes it cannot have left meanwhile.
        if (shared->waiting > static_cast<int>(shared->jobs.size())) {
            shared->jobs.push_back(thread);
            handedOver = true;
        }
    }
    if (handedOver) {
        // Woken after the lock is released, so the thread need not wait for it.
        shared->workArrived.notify_one();
        return 0;
    }
    auto begin = std::make_unique<WorkerStart>(WorkerStart{shared, thread});
    pthread_t created;
    const int error = pthread_create(&created, nullptr, &ThreadPool::workerEntry, begin.get());
    if (error != 0)
        return error;
    // The new thread owns its start now.
    begin.release();
    pthread_detach(created);
    return 0;
}

int ThreadPool::idleThreads() const {
    std::lock_guard<std::mutex> guard(shared->lock);
    return shared->waiting - static_cast<int>(shared->jobs.size());
}

void* ThreadPool::workerEntry(void* first) {
    std::unique_ptr<WorkerStart> begin(static_cast<WorkerStart*>(first));
    const std::shared_ptr<Shared> state = std::move(begin->shared);
    Thread* job = begin->job;
    begin.reset();
    work(state, job);
    return nullptr;
}

void ThreadPool::work(const std::shared_ptr<Shared>& shared, Thread* job) {
    for (;;) {
        Thread::runOnCallingThread(job);
        std::unique_lock<std::mutex> guard(shared->lock);
        if (shared->closing || shared->waiting >= shared->maxIdle)
            return;
        ++shared->waiting;
        shared->workArrived.wait(guard, [&] { return !shared->jobs.empty() || shared->closing; });
        --shared->waiting;
        // A job promised to a waiting thread is run even when the pool closes.
        if (shared->jobs.empty())
            return;
        job = shared->jobs.front();
        shared->jobs.pop_front();
    }
}
