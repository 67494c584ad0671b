// Small helpers for the network tests: descriptor pairs, loopback clients
// and catching the daemon's heap exceptions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/Exception.h"
#include "foundation/UniqueFd.h"
#include "support/ExceptionCapture.h"

namespace nettest {

// A write to a peer that has gone must fail with EPIPE, not end the tests.
inline const bool kSigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// Two connected stream sockets.
inline std::pair<UniqueFd, UniqueFd> socketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A TCP connection to 127.0.0.1:port.
inline UniqueFd connectLoopback(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

inline void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += static_cast<size_t>(n);
    }
}

// Everything up to the end of input (or an error).
inline std::string readToEnd(int fd) {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        all.append(chunk, static_cast<size_t>(n));
    return all;
}

// Runs `action`; returns the message of the Exception it throws, or
// "(no exception)".
inline std::string messageOf(const std::function<void()>& action) {
    return testsupport::thrownMessage(action, "(no exception)");
}

}  // namespace nettest
