// A listening IPv4 TCP socket on all local addresses. Accepted on by one
// thread only.
#pragma once

#include <functional>
#include <memory>

#include "foundation/Socket.h"
#include "foundation/UniqueFd.h"

class ServerSocket {
public:
    // How often binding a busy port is tried and what happens between tries.
    struct BindRetry {
        int attempts = 600;
        // Told the error of each failed attempt that is followed by a pause.
        std::function<void(int error)> failed;
        std::function<void()> pause = defaultPause;  // one second
        static void defaultPause();
    };

    // Creates the socket with SO_REUSEADDR, binds it to `port` (0 picks a
    // free port) and listens with the system's largest backlog. Throws Exception
    // "socket() failed", "cannot bind socket to port N" after the last
    // attempt, or "listen() failed"; whatever `failed` or `pause` throw
    // passes through.
    explicit ServerSocket(int port);
    ServerSocket(int port, BindRetry retry);
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    // Blocks until a connection arrives and returns it. Throws Exception
    // "accept() failed on port N"; a wait interrupted by a signal goes on.
    std::unique_ptr<Socket> accept();

    // The port listened on (the one chosen by the system when 0 was asked for).
    int getPort() const { return port; }
    int getFd() const { return fd.get(); }
    // The largest listen backlog the system grants (net.core.somaxconn).
    static int systemBacklog();

private:
    int port;
    UniqueFd fd;
};
