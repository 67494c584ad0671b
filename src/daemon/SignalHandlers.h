// Signal handling of the daemon. SIGTERM, SIGHUP and SIGUSR1 are blocked in
// every thread and taken by one dedicated thread with sigwait, so their
// actions (log lines, reopening the log, re-reading the configuration once no
// session is live, ending the daemon) run outside any signal context.
// SIGSEGV, SIGBUS and SIGABRT end only the thread that received them.
#pragma once

#include <functional>

namespace signals {

// Blocks SIGTERM, SIGHUP and SIGUSR1 in the calling thread; every thread created
// afterwards inherits the mask. Call first of all, before any thread starts.
void blockAsynchronousSignals();

// Installs the handlers for the synchronous signals and starts the thread that
// waits for SIGTERM, SIGHUP and SIGUSR1. `beforeExit` runs on that thread
// when SIGTERM ends the daemon (the pid file goes), after the log is closed.
void install(std::function<void()> beforeExit = {});
// Only the handlers of SIGSEGV, SIGBUS and SIGABRT: each writes its line to
// the log and ends the receiving thread (not in sanitizer builds).
void installFatalHandlers();

}  // namespace signals
