#include "foundation/Thread.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace {

// Guards the next number and the main thread's renumbering; held for a few
// instructions only (a leaf lock).
std::mutex registryMutex;
// Read without the lock on every log line.
std::atomic<int> liveThreads{0};
int nextNumber = 0;
// The number of the calling thread's Thread, readable from a signal handler.
thread_local int currentNumber = 0;
pthread_key_t currentKey;
Thread* mainThread = nullptr;

// Runs before the other static objects of the daemon that log.
struct Registry {
    Registry() {
        nextNumber = static_cast<int>(getpid());
        pthread_key_create(&currentKey, nullptr);
        mainThread = new Thread();
        pthread_setspecific(currentKey, mainThread);
        currentNumber = mainThread->getNumber();
    }
} registry __attribute__((init_priority(101)));

}  // namespace

Thread::Thread() : handle(pthread_self()) {
    std::lock_guard<std::mutex> guard(registryMutex);
    ++liveThreads;
    number = nextNumber++;
}

Thread::~Thread() {
    std::lock_guard<std::mutex> guard(registryMutex);
    --liveThreads;
}

int Thread::start() {
    pthread_t created;
    int error = pthread_create(&created, nullptr, &Thread::entry, this);
    if (error == 0)
        pthread_detach(created);
    return error;
}

void* Thread::entry(void* self) {
    runOnCallingThread(static_cast<Thread*>(self));
    return nullptr;
}

void Thread::runOnCallingThread(Thread* thread) {
    pthread_setspecific(currentKey, thread);
    thread->handle = pthread_self();
    int pid = static_cast<int>(getpid());
    if (mainThread && pid != mainThread->number)
        thread->number = pid;
    currentNumber = thread->number;
    // The outermost frame of every thread: a failure ends this thread's work
    // only, never the daemon.
    try {
        thread->run();
    } catch (abi::__forced_unwind&) {
        // The thread is being ended (pthread_exit): let it.
        throw;
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(1, "Thread %d: exception: %s", thread->number, owned->message.cstr());
    } catch (const std::exception& e) {
        Log::instance().logf(1, "Thread %d: exception: %s", thread->number, e.what());
    } catch (...) {
        Log::instance().logf(1, "Thread %d: unknown exception", thread->number);
    }
    delete thread;
    pthread_setspecific(currentKey, nullptr);
    currentNumber = 0;
}

Thread* Thread::currentThread() {
    if (liveThreads.load() == 0)
        return nullptr;
    return static_cast<Thread*>(pthread_getspecific(currentKey));
}

int Thread::currentNumberForSignal() {
    return currentNumber;
}

void Thread::afterFork(int pid) {
    int live;
    live = liveThreads.load();
    if (live != 1 || !mainThread || mainThread->number == pid)
        return;
    delete mainThread;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        nextNumber = pid;
    }
    mainThread = new Thread();
    pthread_setspecific(currentKey, mainThread);
    currentNumber = mainThread->getNumber();
}

int Thread::liveCount() {
    return liveThreads.load();
}
