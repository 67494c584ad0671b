// dvl account new|passwd: accounts on servers that let users make their own.
#pragma once

namespace CLI {
class App;
}
class Client;

void addAccountCommands(CLI::App& app, Client& client, int& status);
