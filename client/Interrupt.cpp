#include "Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "ExitStatus.h"

namespace interrupt {
namespace {

std::atomic<int> presses{0};

void onSignal(int) {
    if (presses.fetch_add(1) >= 1) {
        static const char text[] = "\ndvl: interrupted\n";
        ssize_t ignored = write(2, text, sizeof text - 1);
        (void)ignored;
        _exit(static_cast<int>(ExitStatus::interrupted));
    }
}

}  // namespace

void install() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int count() {
    return presses.load();
}

void raise() {
    presses.fetch_add(1);
}

}  // namespace interrupt
