// The descriptor of one TCP connection, shared by the plain Socket and an
// SSLSocket made from it. The last holder to let go runs the orderly close:
// shut down sending, discard what the peer still sends until it ends its
// side or the close wait is over (a bound on the whole drain), then close.
#pragma once

#include <chrono>

#include "foundation/UniqueFd.h"

class SocketDescriptor {
public:
    static constexpr std::chrono::milliseconds kDefaultCloseWait{10000};

    explicit SocketDescriptor(int fd) : fd(fd) {}
    ~SocketDescriptor();
    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;

    int get() const { return fd.get(); }
    // How long the close may drain the peer's data in all.
    void setCloseWait(std::chrono::milliseconds wait) { closeWait = wait; }

private:
    UniqueFd fd;
    std::chrono::milliseconds closeWait = kDefaultCloseWait;
};
