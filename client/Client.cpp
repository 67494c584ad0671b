/*
 * Merges the global options from their sources, picks the server and opens a logged-in connection
 * for the subcommands. The order is addOptions, parsing, settle, then connect, which calls address
 * for the server. With several servers, address asks each for its status and remembers the choice,
 * so later calls agree with it. Failures are raised as ClientError with the exit status that fits.
 */
#include "Client.h"

#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ExitStatus.h"
#include "InfoCommands.h"
#include "NameEncoding.h"
#include "Password.h"
#include "ServerChoice.h"

// Binds the options to members of this object, so the Client must outlive the parsing.
void Client::addOptions(CLI::App& app) {
    app.add_option("-s,--server", options.server,
                   "server as HOST[:PORT] (default: $DRAVNEL_SERVER, the site file, localhost)");
    app.add_option("-u,--user", options.user, "log in as this user (default: $DRAVNEL_USER)");
    app.add_option("--password-file", options.passwordFile,
                   "read the password from this file (mode 0600) instead of asking");
    app.add_flag("--tls", options.tls, "talk TLS with the server");
    app.add_option("--ca", options.ca, "trust the server certificate signed by (or in) FILE")
        ->check(CLI::ExistingFile);
    app.add_option("--fingerprint", options.fingerprint,
                   "accept only the server certificate with this SHA-256 fingerprint");
    app.add_flag("--insecure", options.insecure, "accept any server certificate (TLS)");
    app.add_flag("--json", options.json, "print one JSON object per event");
    app.add_flag("-q,--quiet", options.quiet, "print only failures");
}

void Client::settle() {
    site = SiteConfig::load();
    // Precedence is command line, then environment, then site file. A variable that is set but
    // empty counts as unset: with DRAVNEL_SERVER="" the site's server is used. `env` is null for
    // fields that have no variable.
    auto fill = [](std::string& field, const char* env, const std::string& fromSite) {
        if (!field.empty())
            return;
        const char* value = env ? getenv(env) : nullptr;
        field = value && *value ? value : fromSite;
    };
    fill(options.server, "DRAVNEL_SERVER", site.value("server"));
    if (options.server.empty())
        options.server = "localhost";
    fill(options.user, "DRAVNEL_USER", site.value("user"));
    fill(options.passwordFile, nullptr, site.value("password-file"));
    fill(options.ca, nullptr, site.value("ca"));
    fill(options.fingerprint, nullptr, site.value("fingerprint"));
    // Naming a CA or a fingerprint makes sense with TLS alone, so either one turns it on, even
    // from the site file. --insecure by itself does not.
    if (!options.tls)
        options.tls = site.flag("tls") || !options.ca.empty() || !options.fingerprint.empty();
}

// `medium` must be set before the first call, since the result is cached and a later change has no
// effect.
ServerAddress Client::address() {
    if (chosen)
        return *chosen;
    const std::vector<std::string> servers = serverList(options.server);
    if (servers.size() <= 1) {
        chosen = parseServerAddress(options.server);
        return *chosen;
    }
    // Both vectors get one entry per server, so the index returned by chooseServer fits
    // `addresses` and `servers` alike. A server that fails keeps its place as nullopt.
    std::vector<std::optional<nlohmann::json>> statuses;
    std::vector<ServerAddress> addresses;
    for (const std::string& server : servers) {
        // Parsed outside the try: a malformed address is a usage error and stops the command,
        // while an unreachable server is merely passed over.
        addresses.push_back(parseServerAddress(server));
        try {
            // The false argument makes parse return a discarded value instead of throwing on a
            // page that is not JSON.
            nlohmann::json j =
                nlohmann::json::parse(fetchStatusJson(addresses.back()), nullptr, false);
            statuses.push_back(j.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(j));
        } catch (const ClientError&) {
            statuses.push_back(std::nullopt);
        }
    }
    int index = chooseServer(statuses, medium);
    if (index < 0)
        throw ClientError(ExitStatus::connection, "none of the servers " + options.server +
                                                      " answered with a writer for " +
                                                      (medium.empty() ? "CD-R" : medium));
    chosen = addresses[static_cast<size_t>(index)];
    if (!options.quiet && !options.json)
        printf("using the server %s\n", servers[static_cast<size_t>(index)].c_str());
    return *chosen;
}

std::string Client::ask(const std::string& prompt) const {
    return password::fromPrompt(prompt);
}

std::unique_ptr<Connection> Client::connect() {
    // The password first: a refused password file stops before any connection.
    std::string secret;
    // The prompt names the host, so with several servers the choice happens here already; the
    // cached address then makes sure the password goes to that same server.
    if (!options.user.empty())
        secret = options.passwordFile.empty()
                     ? password::fromPrompt("Password for " + options.user + " on " +
                                            address().host + ": ")
                     : password::fromFile(options.passwordFile);
    TlsSettings tls{options.ca, options.fingerprint, options.insecure};
    auto connection = std::make_unique<Connection>(address(), options.tls, tls);
    // Sent before the user name and login, so that these words are already exchanged at the agreed
    // level.
    connection->require("setProtocol " + std::to_string(kProtocolLevel));
    // Words about this client; the server names anonymous users by them.
    const passwd* pw = getpwuid(getuid());
    const std::string localUser = pw ? pw->pw_name : "user";
    // Both lines are informative, so their replies are read but a refusal is ignored.
    connection->command("system Linux dvl");
    connection->command("user noID " + encodeWord(localUser));
    if (!options.user.empty()) {
        // Uses command() so that a refusal ends with the login status and names the user.
        Reply login =
            connection->command("login " + encodeWord(options.user) + " " + encodeWord(secret));
        if (!login.ok)
            throw ClientError(ExitStatus::login,
                              "login as " + options.user + " failed: " + login.text);
    } else if (!connection->hasFeature("anonymousUse")) {
        throw ClientError(ExitStatus::login,
                          "the server allows no anonymous use; give --user NAME");
    }
    return connection;
}
