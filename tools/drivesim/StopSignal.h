// Records SIGTERM, SIGINT and SIGHUP while a tool is in a phase that must end
// cleanly (a write that has to record what reached the disc). The handler only
// sets a flag; the tool checks it between steps and then dies of the signal.
#pragma once

#include <cstddef>

namespace drivesim {

class StopSignal {
public:
    // Starts catching the signals (idempotent).
    static void install();
    static bool requested();
    // Ends the process with the caught signal, as the default action would.
    [[noreturn]] static void reraise();
    // A hung tool: waits for ever; SIGTERM and SIGINT end it as usual.
    [[noreturn]] static void hang();
    // Reads up to `count` bytes (fewer only at the end of the input, or when
    // a stop was requested while waiting).
    static size_t readFull(int fd, char* buffer, size_t count);
};

}  // namespace drivesim
