#include "daemon/SignalHandlers.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "daemon/ServiceNotify.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Connection.h"
#include "protocol/LiveSessions.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace signals {
namespace {

sigset_t asynchronousSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    return set;
}

// A crash ends only the thread that caused it; the other connections go on.
// The thread may have been interrupted holding any lock, the log's too, so
// the line goes straight to the log's descriptor, nothing is allocated, and
// the thread ends at once with the exit system call: unwinding its stack
// would run destructors that take locks (the log's among them) and could
// wait for ever on a lock the thread itself held.
[[noreturn]] void endThread(const char* line) {
    Log::instance().writeFatalLine(line);
    for (;;)
        syscall(SYS_exit, 0);
}

[[maybe_unused]] void sigAbrtHandler(int) {
    endThread("sigAbrtHandler: preparing for termination");
}
[[maybe_unused]] void sigBusHandler(int) {
    endThread("sigBusHandler: preparing for termination");
}
[[maybe_unused]] void sigSegvHandler(int) {
    endThread("sigSegvHandler: preparing for termination");
}

// Ends the daemon for SIGTERM with status 0. Connection and worker threads
// may be in the middle of a line or a session: destroying the log, the
// configuration and the shared texts under them, as the exit handlers would,
// crashes them. So the log is closed with its lines complete, the standard
// streams are flushed, and the process ends without running destructors.
[[noreturn]] void endDaemon(const std::function<void()>& beforeExit) {
    Log::instance().close();
    if (beforeExit)
        beforeExit();
    fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check that exit would have run.
    __lsan_do_leak_check();
#endif
    _exit(0);
}

// Re-reads the configuration away from the signal thread, which stays free
// for SIGTERM while the checks run their tools.
class ReloadThread : public Thread {
public:
    void run() override { LiveSessions::reloadWhenIdle(); }
};

class SignalThread : public Thread {
public:
    explicit SignalThread(std::function<void()> beforeExit) : beforeExit(std::move(beforeExit)) {}
    void run() override {
        sigset_t set = asynchronousSet();
        for (;;) {
            int received = 0;
            if (sigwait(&set, &received) != 0)
                continue;
            if (received == SIGHUP) {
                Log::instance().reopen();
                Log::instance().log(1, "sigHupHandler: reopening the log file");
            } else if (received == SIGUSR1) {
                Log::instance().log(1, "sigUsr1Handler: reloading the configuration when idle");
                (new ReloadThread())->start();
            } else if (received == SIGTERM) {
                ServiceNotify::stopping();
                Log::instance().log(1, "sigTermHandler: preparing for termination");
                endDaemon(beforeExit);
            }
        }
    }

private:
    const std::function<void()> beforeExit;
};

}  // namespace

void blockAsynchronousSignals() {
    sigset_t set = asynchronousSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void installFatalHandlers() {
#if !defined(DRAVNEL_SANITIZER_BUILD)
    // The sanitizers report crashes themselves; keep their handlers there.
    Log::instance();  // built now, never inside a handler
    for (auto [number, handler] :
         {std::pair{SIGABRT, &sigAbrtHandler}, std::pair{SIGBUS, &sigBusHandler},
          std::pair{SIGSEGV, &sigSegvHandler}}) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        // The signal stays blocked in the thread while its handler ends it;
        // every other thread keeps the handler.
        action.sa_flags = 0;
        sigaction(number, &action, nullptr);
    }
#endif
}

void install(std::function<void()> beforeExit) {
    // A write to a closed connection fails with EPIPE instead of killing us.
    signal(SIGPIPE, SIG_IGN);
    installFatalHandlers();
    (new SignalThread(std::move(beforeExit)))->start();
}

}  // namespace signals
