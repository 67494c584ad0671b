// Helpers of the web tests: a peer that has sent some bytes, a request
// parsed from them, and a settings scope for the web items.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/Socket.h"
#include "foundation/SocketReader.h"
#include "foundation/UniqueFd.h"
#include "support/ScopedConfig.h"
#include "web/HTTPRequest.h"

namespace webtest {

// The bytes as a peer sends them; the peer's end stays open until `close`.
struct Peer {
    explicit Peer(const std::string& bytes = "", bool closeAfter = true) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        theirs.reset(fds[1]);
        send(bytes);
        if (closeAfter)
            theirs.reset(-1);
    }
    void send(const std::string& bytes) {
        if (!bytes.empty()) {
            EXPECT_EQ(write(theirs.get(), bytes.data(), bytes.size()),
                      static_cast<ssize_t>(bytes.size()));
        }
    }
    // What the server wrote, once it closed its side.
    std::string received() {
        std::string all;
        char block[4096];
        ssize_t n;
        while ((n = read(theirs.get(), block, sizeof block)) > 0)
            all.append(block, static_cast<size_t>(n));
        return all;
    }
    int ours = -1;  // handed to a Socket, which closes it
    UniqueFd theirs;
};

inline std::unique_ptr<HTTPRequest> parse(const std::string& bytes) {
    Peer peer(bytes);
    Socket socket(peer.ours);
    socket.setCloseWait(std::chrono::milliseconds(0));
    return std::make_unique<HTTPRequest>(*socket.getReader());
}

// Sets active values of configuration items for one test.
class Settings {
public:
    Settings& text(const char* name, const std::string& value) {
        config->item(config->itemIndex(name)).activeValue = String(value);
        return *this;
    }
    Settings& flag(const char* name, bool value) {
        config->item(config->itemIndex(name)).activeValue = Boolean(value);
        return *this;
    }
    Settings& number(const char* name, int value) {
        config->item(config->itemIndex(name)).activeValue = Integer(value);
        return *this;
    }
    Config& get() { return config.get(); }

private:
    testsupport::ScopedConfig config;
};

}  // namespace webtest
