// dvl: the command-line client of the Dravnel burning server.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "AccountCommands.h"
#include "BurnCommands.h"
#include "Client.h"
#include "DiscCommands.h"
#include "ExitStatus.h"
#include "InfoCommands.h"
#include "Interrupt.h"
#include "foundation/Version.h"

// Builds the command line from the client's options and four groups of subcommands, parses it, and
// turns the outcome into the exit status. Callbacks run inside app.parse, so a ClientError they
// raise ends in the handlers here.
int main(int argc, char** argv) {
    CLI::App app{"dvl: burn CDs and DVDs on a Dravnel server", "dvl"};
    app.set_version_flag("--version", std::string("dvl ") + version::kNumber);
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(
        "Exit status: 0 success, 1 job failed, 2 usage, 3 connection or TLS, 4 login,\n"
        "5 refused by the server, 6 local file problem, 130 interrupted.");
    Client client;
    client.addOptions(app);
    int status = 0;
    addBurnCommands(app, client, status);
    addDiscCommands(app, client, status);
    addInfoCommands(app, client, status);
    addAccountCommands(app, client, status);
    // The empty filter yields all registered subcommands, so this must follow the add calls.
    // Fallthrough lets options of the main app stand after the subcommand's name.
    for (CLI::App* sub : app.get_subcommands({}))
        sub->fallthrough();
    interrupt::install();
    // Help and version requests derive from ParseError, so their handlers must come first or
    // --help would end as a usage error.
    try {
        app.parse_complete_callback([&client] { client.settle(); });
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "dvl: %s\n", e.what());
        return static_cast<int>(ExitStatus::usage);
    } catch (const ClientError& e) {
        fflush(stdout);
        fprintf(stderr, "dvl: %s\n", e.what());
        return static_cast<int>(e.status);
    }
    return status;
}
