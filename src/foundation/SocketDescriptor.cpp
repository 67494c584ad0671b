#include "foundation/SocketDescriptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/PollWait.h"

SocketDescriptor::~SocketDescriptor() {
    if (!fd.valid())
        return;
    // The peer gets all data and an end of stream before the descriptor goes;
    // a peer that keeps sending is cut off once it has been quiet long enough.
    ::shutdown(fd.get(), SHUT_WR);
    // The close wait bounds the whole drain, so a peer that sends a byte now
    // and then cannot hold the connection open.
    const auto deadline = std::chrono::steady_clock::now() + closeWait;
    char discard[4096];
    for (;;) {
        if (PollWait::until(fd.get(), POLLIN, deadline) != PollWait::Result::Ready)
            break;
        ssize_t n = ::read(fd.get(), discard, sizeof discard);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
}
