#include "AccountCommands.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "Client.h"
#include "ExitStatus.h"
#include "NameEncoding.h"
#include "Password.h"

void addAccountCommands(CLI::App& app, Client& client, int& status) {
    CLI::App* account = app.add_subcommand("account", "make an account or change its password");
    account->require_subcommand(1);
    auto name = std::make_shared<std::string>();
    auto mail = std::make_shared<std::string>();
    CLI::App* made =
        account->add_subcommand("new", "ask for an account; the password comes by e-mail");
    made->add_option("name", *name, "user name")->required();
    made->add_option("email", *mail, "e-mail address for the password")->required();
    made->callback([&client, &status, name, mail] {
        client.options.user.clear();
        TlsSettings tls{client.options.ca, client.options.fingerprint, client.options.insecure};
        Connection c(client.address(), client.options.tls, tls);
        c.require("setProtocol " + std::to_string(kProtocolLevel));
        Reply r = c.command("newAccount " + encodeWord(*name) + " " + encodeWord(*mail));
        if (!r.ok)
            throw ClientError(ExitStatus::refused, "no account made: " + r.text);
        printf("account %s made; the password is on its way to %s\n", name->c_str(), mail->c_str());
        status = 0;
    });
    auto newFile = std::make_shared<std::string>();
    CLI::App* passwd = account->add_subcommand("passwd", "change your password");
    passwd->add_option("--new-password-file", *newFile,
                       "read the new password from this file (mode 0600)");
    passwd->callback([&client, &status, newFile] {
        if (client.options.user.empty())
            throw ClientError(ExitStatus::usage, "give --user NAME");
        std::string fresh;
        if (!newFile->empty()) {
            fresh = password::fromFile(*newFile);
        } else {
            fresh = password::fromPrompt("New password: ");
            if (password::fromPrompt("New password again: ") != fresh)
                throw ClientError(ExitStatus::usage, "the two passwords differ");
        }
        if (fresh.empty())
            throw ClientError(ExitStatus::usage, "an empty password is not allowed");
        auto c = client.connect();
        Reply r = c->command("changePassword " + encodeWord(fresh));
        if (!r.ok)
            throw ClientError(ExitStatus::refused, "the password was not changed: " + r.text);
        printf("password changed\n");
        status = 0;
    });
}
