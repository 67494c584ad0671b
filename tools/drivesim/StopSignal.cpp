#include "StopSignal.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace drivesim {

namespace {

volatile sig_atomic_t caughtSignal = 0;

void onSignal(int sig) {
    caughtSignal = sig;
}

}  // namespace

void StopSignal::install() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleep or read returns early
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &action, nullptr);
}

bool StopSignal::requested() {
    return caughtSignal != 0;
}

void StopSignal::reraise() {
    int sig = caughtSignal ? caughtSignal : SIGTERM;
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

void StopSignal::hang() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        signal(sig, SIG_DFL);
    for (;;)
        pause();
}

}  // namespace drivesim
