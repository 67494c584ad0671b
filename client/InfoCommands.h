// The subcommands that only look: status, sessions, projects, export.
#pragma once

#include <string>

namespace CLI {
class App;
}
class Client;
struct ServerAddress;

void addInfoCommands(CLI::App& app, Client& client, int& status);
// The body of GET /status.json from the server's web port (the main port).
std::string fetchStatusJson(const ServerAddress& address);
// The status page's figures as a few lines of text.
std::string describeStatus(const std::string& json);
