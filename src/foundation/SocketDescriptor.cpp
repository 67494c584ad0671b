#include "foundation/SocketDescriptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = ::read(fd.get(), discard, sizeof discard);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
}
