// The thread of the optional status port: answers every request with a
// redirect to the status page on the main port, one request at a time.
#pragma once

#include <cstdint>

#include "foundation/Thread.h"

class StatusServer : public Thread {
public:
    explicit StatusServer(uint16_t port) : port(port) {}
    void run() override;

private:
    uint16_t port;
};
