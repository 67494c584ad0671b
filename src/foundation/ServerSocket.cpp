#include "foundation/ServerSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/Log.h"

int ServerSocket::systemBacklog() {
    // The kernel cuts any larger backlog down to net.core.somaxconn.
    int backlog = SOMAXCONN;
    if (FILE* limit = fopen("/proc/sys/net/core/somaxconn", "re")) {
        int configured = 0;
        // An unreadable or non-positive setting leaves the compiled-in SOMAXCONN in place.
        if (fscanf(limit, "%d", &configured) == 1 && configured > 0)
            backlog = configured;
        fclose(limit);
    }
    return backlog;
}

void ServerSocket::BindRetry::defaultPause() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

ServerSocket::ServerSocket(int port) : ServerSocket(port, BindRetry{}) {}

ServerSocket::ServerSocket(int port, BindRetry retry) : port(port) {
    // Close-on-exec: the tools the daemon starts must not hold the port or
    // any client connection open.
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        throw new Exception("socket() failed");

    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0)
        Log::instance().log(1, "SO_REUSEADDR activated");
    else
        Log::instance().logf(1, "set SO_REUSEADDR: errno = %d <%s>", errno, std::strerror(errno));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 1;; ++attempt) {
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            break;
        if (attempt >= retry.attempts)
            throw new Exception("cannot bind socket to port %d", port);
        if (retry.failed)
            retry.failed(errno);
        retry.pause();
    }

    // A short queue makes parallel connects wait for SYN retransmits.
    if (::listen(fd.get(), systemBacklog()) != 0)
        throw new Exception("listen() failed");

    socklen_t size = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0)
        this->port = ntohs(address.sin_port);
}

std::unique_ptr<Socket> ServerSocket::accept() {
    int connection;
    do {
        connection = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (connection < 0 && errno == EINTR);
    if (connection < 0)
        throw new Exception("accept() failed on port %d", port);
    return std::make_unique<Socket>(connection);
}
