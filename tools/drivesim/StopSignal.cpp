/*
 * Turns three signals into a flag that waiting code polls, and later ends the process by the
 * signal caught. Before install runs, the flag stays 0.
 */
#include "StopSignal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
    // The default action must be back before raise, or onSignal would merely set the flag again.
    // Should raise return, the exit status still tells the signal: 143 for SIGTERM.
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

size_t StopSignal::readFull(int fd, char* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t got = read(fd, buffer + done, count - done);
        if (got < 0 && errno == EINTR) {
            // A stop keeps the bytes read so far; other interruptions retry.
            if (StopSignal::requested())
                break;
            continue;
        }
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    return done;
}

}  // namespace drivesim
