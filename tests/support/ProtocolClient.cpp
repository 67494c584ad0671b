/*
 * Drives a daemon connection through its opening steps, then sends commands over it one at a time.
 * protocolClient greets, sets the level and logs in, in that order, and each later command goes
 * through ask, which writes it and then blocks for the reply. The remaining helpers search the
 * lines of such a reply.
 */
#include "ProtocolClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace testsupport {

std::unique_ptr<TcpClient> protocolClient(int port, int level, const std::string& login,
                                          std::vector<std::string>* greeting) {
    auto client = std::make_unique<TcpClient>(port);
    int on = 1;
    // Nagle's algorithm would otherwise hold a small write back until earlier data is
    // acknowledged.
    setsockopt(client->descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client->sendLine("DVLP");
    const std::vector<std::string> greeted = client->readReply();
    EXPECT_FALSE(greeted.empty()) << "no greeting";
    if (greeting)
        *greeting = greeted;
    // A failed EXPECT records the failure and goes on, so the caller still gets the client.
    EXPECT_EQ(ask(*client, "setProtocol " + std::to_string(level)),
              std::vector<std::string>{"OK "});
    if (!login.empty()) {
        EXPECT_EQ(ask(*client, "login " + login), std::vector<std::string>{"OK LOGIN completed"});
    }
    return client;
}

std::vector<std::string> ask(TcpClient& client, const std::string& line, int timeoutMs) {
    client.sendLine(line);
    return client.readReply(timeoutMs);
}

std::vector<std::string> ask(TcpClient& client, const std::string& line, const std::string& data,
                             int timeoutMs) {
    // The newline ends the command line only; data goes out exactly as given, with nothing added
    // after it.
    client.send(line + "\n" + data);
    return client.readReply(timeoutMs);
}

std::string lastLine(const std::vector<std::string>& lines) {
    return lines.empty() ? "" : lines.back();
}

bool hasLine(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
}

int countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(prefix);
    }));
}

}  // namespace testsupport
