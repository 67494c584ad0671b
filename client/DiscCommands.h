// The subcommands that work on discs in the server's drives: copy, read, blank.
#pragma once

namespace CLI {
class App;
}
class Client;

void addDiscCommands(CLI::App& app, Client& client, int& status);
