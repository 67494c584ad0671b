// What every subcommand shares: the global options (server, TLS, user,
// password, output form), and the opened, logged-in connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Connection.h"
#include "SiteConfig.h"

namespace CLI {
class App;
}

struct GlobalOptions {
    std::string server;
    std::string user;
    std::string passwordFile;
    bool tls = false;
    std::string ca;
    std::string fingerprint;
    bool insecure = false;
    bool json = false;
    bool quiet = false;
};

class Client {
public:
    // Registers the global options on the top-level application.
    void addOptions(CLI::App& app);
    // Fills what the command line left open from the environment
    // (DRAVNEL_SERVER, DRAVNEL_USER) and the site file.
    void settle();

    // Connects, sets the protocol level and logs in (or stays anonymous).
    // Raises ClientError with the matching status.
    std::unique_ptr<Connection> connect();
    // The server to talk to; with several (a,b,c) the one chosen for
    // `medium` from their status pages, once.
    ServerAddress address();
    std::string medium;  // the job's medium, for choosing among servers

    GlobalOptions options;
    SiteConfig site;
    std::string ask(const std::string& prompt) const;  // for account passwd

private:
    std::optional<ServerAddress> chosen;
};

// The protocol level dvl speaks: UTF-8 words and writer prefixes.
inline constexpr int kProtocolLevel = 6;
