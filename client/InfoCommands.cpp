#include "InfoCommands.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Client.h"
#include "ExitStatus.h"
#include "NameEncoding.h"
#include "ServerChoice.h"

namespace {

void printHints(const Reply& reply, bool decode) {
    for (const std::string& line : reply.lines)
        if (line.rfind("HINT ", 0) == 0)
            printf("%s\n", decode ? decodeName(line.substr(5)).c_str() : line.substr(5).c_str());
}

std::vector<std::string> hints(const Reply& reply) {
    std::vector<std::string> out;
    for (const std::string& line : reply.lines)
        if (line.rfind("HINT ", 0) == 0)
            out.push_back(line.substr(5));
    return out;
}

}  // namespace

std::string fetchStatusJson(const ServerAddress& address) {
    Transport http(address.host, address.port);
    http.writeAll("GET /status.json HTTP/1.0\r\nHost: " + address.host + "\r\n\r\n");
    while (http.fill(15000)) {
    }
    const std::string& answer = http.inbound;
    size_t body = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.", 0) != 0 || body == std::string::npos)
        throw ClientError(ExitStatus::connection, "no status page from " + address.host);
    if (answer.find(" 200 ") > answer.find("\r\n"))
        throw ClientError(ExitStatus::refused, "the status page of " + address.host + ": " +
                                                   answer.substr(0, answer.find("\r\n")));
    return answer.substr(body + 4);
}

std::string describeStatus(const std::string& text) {
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded())
        throw ClientError(ExitStatus::connection, "the status page is not valid JSON");
    std::string out;
    char line[512];
    snprintf(line, sizeof line, "%s %s, %d of %d connections open\n",
             j.value("product", "?").c_str(), j.value("version", "?").c_str(),
             j["connections"].value("open", 0), j["connections"].value("max", 0));
    out += line;
    for (const auto& w : j.value("writers", nlohmann::json::array())) {
        std::string state = w.value("state", "?");
        if (w.value("stateCode", 0) > 1)
            state += " " + std::to_string(w.value("percentDone", 0)) + "%";
        if (w.contains("secondsLeft"))
            state += ", reserved for " + std::to_string(w.value("secondsLeft", 0)) + " s more";
        snprintf(line, sizeof line, "writer %d  %-24s %-20s %s\n", w.value("number", 0),
                 w.value("name", "").c_str(), w.value("media", "").c_str(), state.c_str());
        out += line;
    }
    const auto sessions = j.value("openSessions", nlohmann::json::array());
    snprintf(line, sizeof line, "%zu open session(s)\n", sessions.size());
    out += line;
    for (const auto& s : sessions) {
        snprintf(line, sizeof line, "  %s %s %lld KB %s\n", s.value("user", "").c_str(),
                 s.value("started", "").c_str(), s.value("sizeKB", 0LL),
                 s.value("project", "").c_str());
        out += line;
    }
    return out;
}

void addInfoCommands(CLI::App& app, Client& client, int& status) {
    {
        auto http = std::make_shared<bool>(false);
        CLI::App* st = app.add_subcommand("status", "the server: writers, queue, open sessions");
        st->add_flag("--http", *http, "only the status page (/status.json), without logging in");
        st->callback([&client, &status, http] {
            const std::vector<std::string> servers = serverList(client.options.server);
            if (servers.size() > 1) {
                // Several servers: each one's status page, one block per server.
                nlohmann::json all = nlohmann::json::object();
                for (const std::string& server : servers) {
                    std::string text;
                    try {
                        text = fetchStatusJson(parseServerAddress(server));
                    } catch (const ClientError& e) {
                        if (client.options.json)
                            all[server] = {{"error", e.what()}};
                        else
                            printf("== %s\n  unreachable: %s\n", server.c_str(), e.what());
                        continue;
                    }
                    if (client.options.json) {
                        all[server] = nlohmann::json::parse(text, nullptr, false);
                        continue;
                    }
                    printf("== %s\n", server.c_str());
                    std::istringstream lines(describeStatus(text));
                    for (std::string line; std::getline(lines, line);)
                        printf("  %s\n", line.c_str());
                }
                if (client.options.json)
                    printf("%s\n", all.dump(2).c_str());
                status = 0;
                return;
            }
            std::string json;
            try {
                json = fetchStatusJson(client.address());
            } catch (const ClientError&) {
                if (*http)
                    throw;
            }
            if (client.options.json && *http) {
                printf("%s", json.c_str());
                status = 0;
                return;
            }
            if (!*http) {
                auto c = client.connect();
                Reply sessions = c->require("listSessions");
                if (client.options.json) {
                    nlohmann::json out;
                    out["server"] = c->serverVersion();
                    out["features"] = c->features();
                    out["greeting"] = c->greetingInfo();
                    std::vector<std::string> names;
                    for (const std::string& n : hints(sessions))
                        names.push_back(decodeName(n));
                    out["sessions"] = names;
                    if (!json.empty())
                        out["status"] = nlohmann::json::parse(json, nullptr, false);
                    printf("%s\n", out.dump(2).c_str());
                    status = 0;
                    return;
                }
                printf("%s at %s\n", c->serverVersion().c_str(), client.options.server.c_str());
                for (const std::string& text : c->greetingInfo())
                    printf("  %s\n", text.c_str());
                std::string features;
                for (const std::string& f : c->features())
                    features += (features.empty() ? "" : ", ") + f;
                printf("offers: %s\n", features.c_str());
                std::vector<std::string> names = hints(sessions);
                printf("your sessions: %zu\n", names.size());
                for (const std::string& n : names)
                    printf("  %s\n", decodeName(n).c_str());
            }
            if (!json.empty())
                printf("%s", describeStatus(json).c_str());
            status = 0;
        });
    }
    {
        CLI::App* sessions = app.add_subcommand("sessions", "list your sessions on the server");
        sessions->callback([&client, &status] {
            auto c = client.connect();
            printHints(c->require("listSessions"), true);
            status = 0;
        });
    }
    {
        CLI::App* projects = app.add_subcommand("projects", "saved projects on the server");
        projects->require_subcommand(1);
        projects->add_subcommand("list", "list your projects")->callback([&client, &status] {
            auto c = client.connect();
            Reply r = c->require("listProjects");
            for (const std::string& line : hints(r)) {
                // "NAME files tracks sizeKB mtime"
                char name[1024];
                int files = 0, tracks = 0, size = 0;
                long long mtime = 0;
                if (sscanf(line.c_str(), "%1023s %d %d %d %lld", name, &files, &tracks, &size,
                           &mtime) == 5)
                    printf("%s  %d files, %d tracks, %d KB\n", decodeName(name).c_str(), files,
                           tracks, size);
                else
                    printf("%s\n", line.c_str());
            }
            status = 0;
        });
        auto name = std::make_shared<std::string>();
        auto file = std::make_shared<std::string>();
        CLI::App* save = projects->add_subcommand("save", "save a project description from a file");
        save->add_option("name", *name, "project name")->required();
        save->add_option("file", *file, "lines of the project description")
            ->required()
            ->check(CLI::ExistingFile);
        save->callback([&client, &status, name, file] {
            std::ifstream in(*file);
            auto c = client.connect();
            c->require("saveProject " + encodeWord(*name));
            std::string line;
            while (std::getline(in, line))
                if (!line.empty())
                    c->require(line);
            c->require("noop");
            status = 0;
        });
        auto loadName = std::make_shared<std::string>();
        CLI::App* load = projects->add_subcommand("load", "print a saved project description");
        load->add_option("name", *loadName, "project name")->required();
        load->callback([&client, &status, loadName] {
            auto c = client.connect();
            printHints(c->require("loadProject " + encodeWord(*loadName)), false);
            status = 0;
        });
    }
    {
        CLI::App* exported = app.add_subcommand("export", "the server's export directory");
        exported->require_subcommand(1);
        auto dir = std::make_shared<std::string>("/");
        CLI::App* list =
            exported->add_subcommand("list", "list a directory of the export directory");
        list->add_option("dir", *dir, "directory inside the export directory");
        list->callback([&client, &status, dir] {
            auto c = client.connect();
            Reply r = c->require("list " + encodeWord(*dir));
            for (const std::string& line : hints(r))
                printf("%s\n", decodeName(line).c_str());
            status = 0;
        });
        auto path = std::make_shared<std::string>();
        CLI::App* stat =
            exported->add_subcommand("stat", "size and kind of a path of the export directory");
        stat->add_option("path", *path, "path inside the export directory")->required();
        stat->callback([&client, &status, path] {
            auto c = client.connect();
            printHints(c->require("stat " + encodeWord(*path)), true);
            status = 0;
        });
    }
}
