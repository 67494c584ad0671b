// Feeds arbitrary bytes to the HTTP request parser as a peer would send
// them: parsing either succeeds with a request whose words respect the
// parser's bounds or fails with the daemon's Exception; nothing else.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "foundation/SocketReader.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 60000)
        return 0;  // more than a socket pair holds without a reader
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    if (write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        close(fds[0]);
        close(fds[1]);
        return 0;
    }
    close(fds[1]);
    {
        SocketReader reader(fds[0], 4096);
        try {
            HTTPRequest request(reader);
            if (request.languages.count > AcceptLanguage::kMaxEntries ||
                request.method.size() > 1024 || request.protocol.size() > 1024)
                __builtin_trap();
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
        }
    }
    close(fds[0]);
    return 0;
}
