// The subcommands that put something on a disc or make an image from local
// files: burn, image, burn-image, audio.
#pragma once

namespace CLI {
class App;
}
class Client;

void addBurnCommands(CLI::App& app, Client& client, int& status);
