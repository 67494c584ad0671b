// Base class of every thread the daemon starts. A subclass overrides run();
// the creator allocates it with new and calls start(); the thread deletes its
// own object when run() returns. Every Thread has a number shown in log lines.
#pragma once

#include <pthread.h>

class Thread {
public:
    Thread();
    virtual ~Thread();
    virtual void run() {}

    // Starts a detached thread running this object. Returns 0, or the error of
    // the creation (the object then is left to the caller).
    int start();
    // Runs `thread` on the calling system thread as start() would on a new
    // one: it is the current Thread while run() lasts and is deleted after.
    // Whatever run() throws is logged and ends only that run.
    // Then the calling thread has no Thread again. For reused threads
    // (ThreadPool); the caller must not be a Thread's own thread.
    static void runOnCallingThread(Thread* thread);
    int getNumber() const { return number; }

    // The Thread of the calling thread; null before static initialisation.
    static Thread* currentThread();
    // The number of the calling thread's Thread (0 for a thread the daemon
    // did not start). Async-signal-safe.
    static int currentNumberForSignal();
    // In the child after the daemon's fork: renumbers the main thread object.
    static void afterFork(int pid);
    static int liveCount();

protected:
    pthread_t handle;
    int number;

private:
    static void* entry(void* self);
};
