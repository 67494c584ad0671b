#include "DiscCommands.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "Client.h"
#include "ExitStatus.h"
#include "JobRunner.h"
#include "NameEncoding.h"

namespace {

std::unique_ptr<ProgressDisplay> displayFor(const Client& client) {
    const GlobalOptions& o = client.options;
    return std::make_unique<ProgressDisplay>(ProgressDisplay::modeFor(o.json, o.quiet, stdout),
                                             stdout);
}

struct DriveSettings {
    int copies = 1;
    int speed = 0;
    std::string medium;
    bool verify = false;
    bool dryRun = false;
};

void sendDriveOptions(Connection& c, const DriveSettings& s) {
    if (s.copies > 1)
        c.require("setCopies " + std::to_string(s.copies));
    if (s.speed > 0)
        c.require("setSpeed " + std::to_string(s.speed));
    if (!s.medium.empty())
        c.require("setMedium " + encodeWord(s.medium));
    if (s.verify)
        c.require("setVerify");
    if (s.dryRun)
        c.require("setLaserOff");
}

}  // namespace

void addDiscCommands(CLI::App& app, Client& client, int& status) {
    {
        auto s = std::make_shared<DriveSettings>();
        CLI::App* copy =
            app.add_subcommand("copy", "copy the disc in the server's reader to blank discs");
        copy->add_option("-n,--copies", s->copies, "number of copies")->check(CLI::PositiveNumber);
        copy->add_option("--speed", s->speed, "write speed")->check(CLI::NonNegativeNumber);
        copy->add_option("-m,--medium", s->medium, "medium of the copies");
        copy->add_flag("--verify", s->verify, "compare each copy after writing");
        copy->add_flag("--dry-run", s->dryRun, "the server simulates the write (laser off)");
        copy->callback([&client, &status, s] {
            auto display = displayFor(client);
            display->setCopies(s->copies);
            auto c = client.connect();
            sendDriveOptions(*c, *s);
            JobRunner runner(*c, *display);
            Reply r = runner.run("burnCopy");
            requireJobSuccess(r, "the copy");
            display->finish(true, s->copies > 1
                                      ? "done: " + std::to_string(s->copies) + " copies written"
                                      : "done: the copy is written");
            status = 0;
        });
    }
    {
        auto s = std::make_shared<DriveSettings>();
        auto session = std::make_shared<std::string>();
        CLI::App* read = app.add_subcommand(
            "read",
            "read the disc in a writer into a session on the server (for burn-image --session)");
        read->add_option("--session", *session, "name of the session that receives the image")
            ->required();
        read->add_option("-m,--medium", s->medium, "medium of the disc to read");
        read->callback([&client, &status, s, session] {
            auto display = displayFor(client);
            auto c = client.connect();
            c->require("newSession " + encodeWord(*session));
            sendDriveOptions(*c, *s);
            JobRunner runner(*c, *display);
            runner.reading = true;
            Reply r = runner.run("readImage");
            requireJobSuccess(r, "reading the disc");
            display->finish(true, "done: the disc is in the session " + *session);
            status = 0;
        });
    }
    {
        auto s = std::make_shared<DriveSettings>();
        auto mode = std::make_shared<std::string>("fast");
        CLI::App* blank = app.add_subcommand("blank", "blank a rewritable disc");
        blank->add_option("mode", *mode, "fast (the table of contents), all, or session")
            ->check(CLI::IsMember({"fast", "all", "session"}));
        blank->add_option("-m,--medium", s->medium, "medium: CD-RW, DVD-RW, DVD+RW");
        blank->add_option("--speed", s->speed, "speed")->check(CLI::NonNegativeNumber);
        blank->callback([&client, &status, s, mode] {
            auto display = displayFor(client);
            auto c = client.connect();
            sendDriveOptions(*c, *s);
            JobRunner runner(*c, *display);
            Reply r = runner.run("blank " + *mode);
            requireJobSuccess(r, "blanking");
            display->finish(true, "done: the disc is blank");
            status = 0;
        });
    }
}
