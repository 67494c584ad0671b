#include "foundation/Thread.h"

#include <unistd.h>

#include <mutex>

namespace {

// Guards the live count and the next number; held for a few instructions only.
std::mutex registryMutex;
int liveThreads = 0;
int nextNumber = 0;
pthread_key_t currentKey;
Thread* mainThread = nullptr;

// Runs before the other static objects of the daemon that log.
struct Registry {
    Registry() {
        nextNumber = static_cast<int>(getpid());
        pthread_key_create(&currentKey, nullptr);
        mainThread = new Thread();
        pthread_setspecific(currentKey, mainThread);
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
    auto* thread = static_cast<Thread*>(self);
    pthread_setspecific(currentKey, thread);
    thread->handle = pthread_self();
    int pid = static_cast<int>(getpid());
    if (mainThread && pid != mainThread->number)
        thread->number = pid;
    thread->run();
    delete thread;
    return nullptr;
}

Thread* Thread::currentThread() {
    if (liveThreads == 0)
        return nullptr;
    return static_cast<Thread*>(pthread_getspecific(currentKey));
}

void Thread::afterFork(int pid) {
    int live;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        live = liveThreads;
    }
    if (live != 1 || !mainThread || mainThread->number == pid)
        return;
    delete mainThread;
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        nextNumber = pid;
    }
    mainThread = new Thread();
    pthread_setspecific(currentKey, mainThread);
}

int Thread::liveCount() {
    std::lock_guard<std::mutex> guard(registryMutex);
    return liveThreads;
}
