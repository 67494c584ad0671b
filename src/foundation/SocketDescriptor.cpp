#include "foundation/SocketDescriptor.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

SocketDescriptor::~SocketDescriptor() {
    if (!fd.valid())
        return;
    // The peer gets all data and an end of stream before the descriptor goes;
    // a peer that keeps sending is cut off once it has been quiet long enough.
    ::shutdown(fd.get(), SHUT_WR);
    char discard[4096];
    for (;;) {
        pollfd p{fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(closeWait.count()));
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
