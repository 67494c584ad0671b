// The web interface of the running daemon: files, directories, 304 and
// HEAD, the page templates in two languages, paths that must not leave the
// document directory, the cgi-bin scripts, the status port, the history and
// the open sessions on the status page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace {

// Sends `request` and returns everything the server sent until it closed.
std::string httpExchange(int port, const std::string& request, int timeoutMs = 10000) {
    // Failures come back as marker texts instead of test failures, so a caller can compare them;
    // the status port test retries as long as it sees "<no connection>".
    const int fd = testsupport::connectToLoopback(port);
    if (fd < 0) {
        return "<no connection>";
    }
    // The request goes out in a single write, and a short write counts as a failure. That suits
    // the small requests used here.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        close(fd);
        return "<not sent>";
    }
    std::string answer;
    // The deadline covers the whole exchange. The remaining time is worked out anew before each
    // poll, so a server that trickles bytes cannot stretch it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The check for time left has to come before poll, which would wait without limit on a
        // negative timeout. The marker is appended to what has arrived, so a test can tell a
        // connection left open from one that was closed.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            answer += "<timeout>";
            break;
        }
        char block[4096];
        ssize_t n = read(fd, block, sizeof block);
        // Zero means the server closed, the normal end; a read error also ends the loop and keeps
        // what came before it.
        if (n <= 0)
            break;
        answer.append(block, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

// True when something listens on the port.
bool accepts(int port) {
    // The probe connects and closes without sending a request.
    const int fd = testsupport::connectToLoopback(port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

std::string statusLine(const std::string& answer) {
    // When there is no line end, find gives npos and substr returns the whole text, so the marker
    // texts of httpExchange come through unchanged.
    return answer.substr(0, answer.find("\r\n"));
}

std::string bodyOf(const std::string& answer) {
    // The blank line takes four bytes, CR LF CR LF. An answer without one gives the same empty
    // string as an answer with an empty body.
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The body of an answer parsed as JSON; a null document (and a failure)
// when it is not JSON.
nlohmann::json jsonOf(const std::string& answer) {
    try {
        return nlohmann::json::parse(bodyOf(answer));
    } catch (const nlohmann::json::exception& e) {
        // ADD_FAILURE records the problem without leaving the function, which returns a value. A
        // caller that goes on to use at() on the null document gets an exception, so check
        // is_object() first where that matters.
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << answer;
        return nullptr;
    }
}

// Starting the daemon is left to the tests, because many of them must first write pages, accounts,
// history or environment settings that it is to find.
class Web : public ::testing::Test {
protected:
    void SetUp() override { daemon.useShippedPages(); }
    // The extra lines follow logLevel directly, so each needs its own newline. After a stop() the
    // same test may call this again for a second run with the same directories.
    void start(const std::string& extraConfig = "") {
        daemon.writeConfig("logLevel = 4\n" + extraConfig);
        daemon.start();
        // A failed ASSERT_ returns from start() only; the calling test carries on and fails again
        // at its next request.
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        // After a restart the output of the run before is still there.
        for (int i = 0; i < 100 && !accepts(daemon.port); ++i)
            usleep(50000);
    }
    void TearDown() override {
        // Tests that end the daemon themselves, as the two-run ones do, must not have it stopped a
        // second time.
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }
    std::string get(const std::string& path, const std::string& headers = "",
                    const std::string& method = "GET") {
        // Each header passed in has to bring its own CR LF, since the one added here is the blank
        // line that ends the request. HTTP/1.0 makes the server close after its answer, which ends
        // the reading in httpExchange.
        return httpExchange(daemon.port, method + " " + path + " HTTP/1.0\r\n" + headers + "\r\n");
    }
    DaemonHarness daemon;
};

TEST_F(Web, ServesFilesDirectoriesAndPages) {
    mkdir(daemon.path("http/doc").c_str(), 0755);
    writeFile(daemon.path("http/doc/notes.txt"), "plain notes\n");
    start();

    std::string css = get("/default.css");
    EXPECT_EQ(statusLine(css), "HTTP/1.0 200 OK");
    EXPECT_NE(css.find("\r\nContent-Type: text/css\r\n"), std::string::npos);
    EXPECT_NE(css.find("\r\nLast-Modified: "), std::string::npos);

    // Asked for without its slash, a directory is answered with a redirect to the name with one,
    // so that relative links in it resolve below /doc/.
    std::string moved = get("/doc");
    EXPECT_EQ(statusLine(moved), "HTTP/1.0 301 Moved Permanently");
    EXPECT_NE(moved.find("\r\nLocation: /doc/\r\n"), std::string::npos);

    // The date is built from the file's own modification time, in GMT and whole seconds as HTTP
    // dates are, so it matches exactly what the server compares with.
    struct stat status;
    ASSERT_EQ(stat(daemon.path("http/doc/notes.txt").c_str(), &status), 0);
    char date[64];
    struct tm gmt;
    time_t when = status.st_mtime;
    gmtime_r(&when, &gmt);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    std::string same = get("/doc/notes.txt", std::string("If-Modified-Since: ") + date + "\r\n");
    EXPECT_EQ(statusLine(same), "HTTP/1.0 304 Not Modified");
    EXPECT_EQ(bodyOf(same), "");
    // One second earlier, the file counts as changed since that date and must be sent in full.
    when -= 1;
    gmtime_r(&when, &gmt);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
    std::string older = get("/doc/notes.txt", std::string("If-Modified-Since: ") + date + "\r\n");
    EXPECT_EQ(bodyOf(older), "plain notes\n");

    std::string index = get("/");
    EXPECT_EQ(statusLine(index), "HTTP/1.0 200 OK");
    EXPECT_NE(index.find("<h1>Welcome</h1>"), std::string::npos);
    std::string german = get("/index.html", "Accept-Language: de-DE, de;q=0.9, en;q=0.5\r\n");
    EXPECT_NE(german.find("<h1>Willkommen</h1>"), std::string::npos) << german;

    // The same page by GET and by HEAD: HEAD must still announce a length but carry no body.
    std::string page = get("/status.html", "Host: box\r\n");
    std::string head = get("/status.html", "Host: box\r\n", "HEAD");
    EXPECT_EQ(statusLine(head), "HTTP/1.0 200 OK");
    EXPECT_EQ(bodyOf(head), "");
    EXPECT_NE(head.find("Content-Length: "), std::string::npos);
    EXPECT_NE(page.find("<table id=\"writers\">"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"state state-free\">free</span></td>"), std::string::npos)
        << page;
    // The marks around translatable text belong to the template and must be gone from the finished
    // page.
    EXPECT_EQ(page.find("<i18n>"), std::string::npos);

    // The interval from the query has to reach both the delay and the URL, so the page keeps
    // refreshing at the same rate. The host comes from the request, the port from the daemon.
    std::string refreshed = get("/status.html?interval=30", "Host: box\r\n");
    EXPECT_NE(refreshed.find("content=\"30; url=http://box:" + std::to_string(daemon.port) +
                             "/status.html?interval=30\""),
              std::string::npos);

    std::string about = get("/about.html");
    EXPECT_NE(about.find("Dravnel Elite 2.6.92n"), std::string::npos);
    std::string json = get("/status.json");
    EXPECT_NE(json.find("Content-Type: application/json"), std::string::npos);
    EXPECT_NE(json.find("\"state\": \"free\""), std::string::npos) << json;
    EXPECT_NE(get("/config.html").find("portNo"), std::string::npos);
    EXPECT_EQ(statusLine(get("/config/error/help.html")), "HTTP/1.0 200 OK");
    EXPECT_NE(daemon.output().find("\"GET /default.css HTTP/1.0\" 200 "), std::string::npos)
        << "access line";
}

// A browser speaking HTTP/1.1 gets its file and its page on one
// connection, which closes when it asks; HTTP/1.0 closes after one answer.
TEST_F(Web, KeepsAnHTTP11ConnectionForTheNextRequest) {
    writeFile(daemon.path("http/notes.txt"), "plain notes\n");
    start();
    // Both requests go out in one write, so the second is already waiting when the first is
    // answered. The first has no Connection header and must leave the connection open; the second
    // asks for the close that ends the read.
    const std::string both =
        httpExchange(daemon.port,
                     "GET /notes.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                     "GET /status.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(both.starts_with("HTTP/1.1 200 OK\r\n")) << both;
    EXPECT_NE(both.find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=99\r\n"),
              std::string::npos)
        << both;
    // The page answers with HTTP/1.0 even to an HTTP/1.1 request, so this text finds the second
    // answer and cannot match the first, which starts with HTTP/1.1.
    const size_t second = both.find("HTTP/1.0 200 OK\r\n");
    ASSERT_NE(second, std::string::npos) << both;
    EXPECT_NE(both.find("\r\n\r\nplain notes\n"), std::string::npos);
    EXPECT_NE(both.find("\r\nConnection: close\r\n", second), std::string::npos);
    EXPECT_EQ(both.find("<timeout>"), std::string::npos);

    // The second request must go unanswered. Searching from position 1 skips the status line of
    // the first answer, so any further "HTTP/1.0" would be a second one.
    const std::string one =
        httpExchange(daemon.port, "GET /notes.txt HTTP/1.0\r\n\r\nGET /notes.txt HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(one.starts_with("HTTP/1.0 200 OK\r\n")) << one;
    EXPECT_EQ(one.find("HTTP/1.0", 1), std::string::npos) << one;
    EXPECT_EQ(one.find("<timeout>"), std::string::npos);
}

// The secret file lies beside the http directory, one level above what may be served. The Host
// header matters too: "box" selects http/box, so a host of ".." would lead to the directory with
// the secret.
TEST_F(Web, NoRequestLeavesTheDocumentDirectory) {
    writeFile(daemon.path("secret.txt"), "top secret");
    writeFile(daemon.path("http/box.html"), "no host page");
    mkdir(daemon.path("http/box").c_str(), 0755);
    writeFile(daemon.path("http/box/page.html"), "<p>the box host</p>");
    start();
    // The cases cover plain and percent-encoded dots, a double slash, a path without its leading
    // slash, and hosts that climb or name the root. The one 200 shows that a proper host directory
    // does work, so the 404s are not just a failure of that feature.
    const struct {
        std::string path;
        std::string host;
        std::string status;
    } cases[] = {
        {"/../secret.txt", "", "404"},
        {"/a/../b.html", "", "404"},
        {"index.html", "", "404"},
        {"/..%2fsecret.txt", "", "404"},
        {"/%2e%2e/secret.txt", "", "404"},
        {"//secret.txt", "", "404"},
        {"/secret.txt", "..", "404"},
        {"/secret.txt", "../..", "404"},
        {"/../secret.txt", "box", "404"},
        {"/page.html", "box", "200"},
        {"/page.html", "..", "404"},
        {"/etc/passwd", "/", "404"},
        {"/cgi-bin/../../secret.txt", "", "404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " Host: " + c.host);
        std::string answer =
            get(c.path, c.host.empty() ? std::string() : "Host: " + c.host + "\r\n");
        // "HTTP/1.0 " is nine characters long, so the three from position 9 are the status code.
        // An empty answer would make substr throw.
        EXPECT_EQ(statusLine(answer).substr(9, 3), c.status);
        EXPECT_EQ(answer.find("top secret"), std::string::npos);
        // "root:" would come from /etc/passwd, which the host "/" case tries to reach.
        EXPECT_EQ(answer.find("root:"), std::string::npos);
    }
}

TEST_F(Web, ScriptGetsExactlyTheBody) {
    const std::string scripts = daemon.path("cgi");
    mkdir(scripts.c_str(), 0755);
    mkdir((scripts + "/cgi-bin").c_str(), 0755);
    // cat reads to the end of its input, so the script finishes only if the daemon ends that input
    // after the body. The brackets show exactly where the body began and stopped.
    writeFile(scripts + "/cgi-bin/echo",
              "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n['\ncat\nprintf ']'\n", 0755);
    // The environment is handed over when the daemon starts, so this has to come before start().
    daemon.env["CGIDIR"] = scripts;
    start();
    // Eleven bytes follow a Content-Length of 5, so the script must see "hello" and nothing of "
    // world".
    std::string answer = httpExchange(
        daemon.port, "POST /cgi-bin/echo HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello world");
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n[hello]");
    // The length is given because the text starts with a zero byte; built from the literal alone,
    // the string would be empty.
    const std::string binary("\x00\xff\x80\xfe", 4);
    std::string raw = httpExchange(
        daemon.port, "POST /cgi-bin/echo HTTP/1.0\r\nContent-Length: 4\r\n\r\n" + binary);
    EXPECT_EQ(raw, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n[" + binary + "]");
    // An absent script and a POST to an ordinary page both give 501. A path with ".." gives 404,
    // although it would resolve to a script that exists.
    std::string missing = httpExchange(daemon.port, "POST /cgi-bin/none HTTP/1.0\r\n\r\n");
    EXPECT_EQ(statusLine(missing), "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(statusLine(httpExchange(daemon.port, "POST /index.html HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 501 Not Implemented");
    EXPECT_EQ(
        statusLine(httpExchange(daemon.port, "POST /cgi-bin/../cgi-bin/echo HTTP/1.0\r\n\r\n")),
        "HTTP/1.0 404 Not Found");
}

TEST_F(Web, StatusPortRedirectsToTheStatusPage) {
    const int statusPort = freePort();
    start("statusPortNo = " + std::to_string(statusPort) + "\n");
    std::string answer;
    // start() waits for the main port, and the status port may open later. Up to 50 tries 100 ms
    // apart allow about five seconds, and any answer other than a failed connection ends the wait.
    for (int i = 0; i < 50; ++i) {
        answer = httpExchange(statusPort, "GET / HTTP/1.0\r\nHost: box\r\n\r\n");
        if (answer != "<no connection>")
            break;
        usleep(100000);
    }
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 301 Moved Permanently");
    EXPECT_NE(
        answer.find("\r\nLocation: http://box:" + std::to_string(daemon.port) + "/status.html\r\n"),
        std::string::npos)
        << answer;
}

TEST_F(Web, HistorySurvivesARestart) {
    // The two OK records count: 2147483648 bytes are 2048 MB and 1073741824 are 1024 MB, together
    // 3072. The failed third record adds nothing to the totals but still appears on the page,
    // where its user name tests the escaping.
    writeFile(daemon.path("log/sessions"),
              "20240101 10:00:00 ann x x 2147483648 x OK data i a p c\n"
              "20240102 10:00:00 bob x x 1073741824 x OK audio i a p c\n"
              "20240103 10:00:00 <script>x</script> x x 1024 x failed i a p c\n");
    // The second run must report the same numbers as the first: stopping and starting may neither
    // lose records nor count them twice.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        start();
        const nlohmann::json statistics = jsonOf(get("/status.json")).at("statistics");
        EXPECT_EQ(statistics, (nlohmann::json{{"sessionsSinceStart", 0},
                                              {"sessionsOverall", 2},
                                              {"mbSinceStart", 0},
                                              {"mbOverall", 3072}}));
        std::string page = get("/status.html");
        EXPECT_NE(page.find(">&lt;script&gt;x&lt;/script&gt;</td>"), std::string::npos);
        EXPECT_EQ(page.find("<script>"), std::string::npos);
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// Clients that log in and open sessions appear in the status page's table
// of open sessions (user, address, session name) and in /status.json until
// they close them; names from clients are escaped, so a user called
// "<script>..." cannot put a script into the page.
TEST_F(Web, StatusPageListsOpenSessionsWithTheirUsers) {
    // The last two fields are the HTML forms of the user and session names, as the page must show
    // them.
    const struct {
        const char* user;
        const char* password;
        const char* session;
        const char* shownUser;
        const char* shownSession;
    } clients[] = {
        {"anna", "Anna-Pass-1", "backup", "anna", "backup"},
        {"<script>alert(1)</script>", "Evil-Pass-1", "<b>cd</b>",
         "&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;b&gt;cd&lt;/b&gt;"},
    };
    std::string accounts;
    for (const auto& c : clients)
        accounts += std::string(c.user) + ":" + Accounts::storedForm(c.password) + ":\n";
    writeFile(daemon.configDir + "/accounts", accounts, 0600);
    start();
    // Holding the clients here keeps their connections, and so their sessions, open while the
    // pages are fetched.
    std::vector<std::unique_ptr<TcpClient>> connections;
    for (const auto& c : clients) {
        SCOPED_TRACE(c.user);
        auto client = std::make_unique<TcpClient>(daemon.port);
        client->sendLine("DVLP");
        ASSERT_FALSE(client->readReply().empty());
        // The session is opened after the login, so that it belongs to the user named there. Only
        // the start of the last reply line is compared, since the text after OK differs between
        // commands.
        for (const std::string& line :
             {std::string("setProtocol 4"), std::string("login ") + c.user + " " + c.password,
              std::string("newSession ") + c.session}) {
            client->sendLine(line);
            const std::vector<std::string> reply = client->readReply();
            ASSERT_FALSE(reply.empty()) << line;
            EXPECT_EQ(reply.back().substr(0, 2), "OK") << line;
        }
        connections.push_back(std::move(client));
    }

    const std::string page = get("/status.html");
    EXPECT_EQ(statusLine(page), "HTTP/1.0 200 OK");
    const std::string json = get("/status.json");
    for (const auto& c : clients) {
        SCOPED_TRACE(c.user);
        // With the ">" before and "</td>" after it, the text has to fill the whole cell, not just
        // occur somewhere on the page.
        EXPECT_NE(page.find(std::string(">") + c.shownUser + "@127.0.0.1</td>"), std::string::npos)
            << page;
        EXPECT_NE(page.find(std::string(">") + c.shownSession + "</td>"), std::string::npos);
    }
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_EQ(page.find("<b>cd"), std::string::npos);
    const nlohmann::json document = jsonOf(json);
    // Sessions are expected in the order they were opened, anna first.
    const nlohmann::json& first = document.at("openSessions").at(0);
    EXPECT_EQ(first.at("user"), "anna") << json;
    EXPECT_EQ(first.at("peer"), "127.0.0.1");
    EXPECT_EQ(first.at("project"), "backup");
    // Parsing gives the name back unchanged, while the raw text checked next must not contain
    // "<script>". Both hold only if the daemon writes such characters as JSON escapes.
    EXPECT_EQ(document.at("openSessions").at(1).at("user"), clients[1].user);
    EXPECT_EQ(json.find("<script>"), std::string::npos);
    EXPECT_EQ(document.at("projects").at("open"), 2);

    // A closed session leaves the table.
    connections[0]->sendLine("closeSession");
    EXPECT_EQ(connections[0]->readReply(), std::vector<std::string>{"OK "});
    const std::string later = get("/status.html");
    EXPECT_EQ(later.find(">anna@127.0.0.1</td>"), std::string::npos);
    EXPECT_NE(later.find(std::string(">") + clients[1].shownUser + "@127.0.0.1</td>"),
              std::string::npos);
}

// A client may name its session with any bytes (caf%E9 decodes to a lone
// Latin-1 byte), and the history keeps what it recorded: /status.json stays
// JSON, now and after a restart, with U+FFFD in place of each such byte.
TEST_F(Web, StatusJsonStaysJsonWithNamesThatAreNotUtf8) {
    writeFile(daemon.configDir + "/accounts", "anna:" + Accounts::storedForm("Anna-Pass-1") + ":\n",
              0600);
    // The lone bytes sit in the user, result and project fields. The underscore in the result
    // stands for a space, so OK_caf comes out as "OK caf".
    writeFile(daemon.path("log/sessions"),
              "20240101 10:00:00 j\xF6rg x x 2048 x OK_caf\xE9 i a caf\xE9\xFF c\n");
    const std::string replacement = "\xEF\xBF\xBD";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        start("useUTF8 = off\naskForProjectInfo = on\n");
        TcpClient client(daemon.port);
        client.sendLine("DVLP");
        ASSERT_FALSE(client.readReply().empty());
        for (const char* line : {"setProtocol 4", "login anna Anna-Pass-1", "newSession caf%E9"}) {
            client.sendLine(line);
            const std::vector<std::string> reply = client.readReply();
            ASSERT_FALSE(reply.empty()) << line;
            EXPECT_EQ(reply.back().substr(0, 2), "OK") << line;
        }
        const nlohmann::json document = jsonOf(get("/status.json"));
        // jsonOf returns null when parsing fails; stopping here avoids an exception from the at()
        // calls below.
        ASSERT_TRUE(document.is_object());
        EXPECT_EQ(document.at("openSessions").at(0).at("project"), "caf" + replacement);
        // The record written above must come first in both runs, so the session opened in the
        // first run may not push it from index 0.
        const nlohmann::json& job = document.at("recentJobs").at(0);
        EXPECT_EQ(job.at("user"), "j" + replacement + "rg");
        EXPECT_EQ(job.at("result"), "OK caf" + replacement);
        // Two bad bytes in a row give two replacement characters, not one for the pair.
        EXPECT_EQ(job.at("project"), "caf" + replacement + replacement);
        // Reading the reply to quit makes sure the daemon has dealt with the client before it is
        // told to stop.
        client.sendLine("quit");
        client.readReply();
        EXPECT_EQ(daemon.stop(), 0);
    }
}

// The Host header reaches the page only inside the refresh line's URL,
// percent-encoded: it cannot close the attribute or form a page variable.
TEST_F(Web, HostHeaderStaysInsideTheRefreshUrl) {
    start();
    const std::string port = std::to_string(daemon.port);
    // The second host tries to close the attribute with a quote and a bracket. The third has the
    // form of a page variable: if it were expanded, the URL would show the port number in place of
    // the host.
    const struct {
        std::string host;
        std::string inUrl;
    } cases[] = {
        {"box", "box"},
        {"x\"><script>alert(1)</script>", "x%22%3E%3Cscript%3Ealert%281%29%3C%2Fscript%3E"},
        {"@PORT@", "%40PORT%40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string page = get("/status.html?interval=10", "Host: " + c.host + "\r\n");
        EXPECT_EQ(statusLine(page), "HTTP/1.0 200 OK");
        // The whole tag is compared, including its closing quote and bracket, so nothing from the
        // host can have slipped in between.
        EXPECT_NE(page.find("<meta http-equiv=\"Refresh\" content=\"10; url=http://" + c.inUrl +
                            ":" + port + "/status.html?interval=10\">"),
                  std::string::npos)
            << page;
        EXPECT_EQ(page.find("<script>"), std::string::npos);
    }
}

// Page variables written in user and session names are shown as written on
// the status page; only the template's own variables are expanded.
TEST_F(Web, VariablesInClientNamesAreNotExpanded) {
    writeFile(daemon.configDir + "/accounts", "anna:" + Accounts::storedForm("Anna-Pass-1") + ":\n",
              0600);
    start("showUsers = on\n");
    // &#64; is the character reference for "@", so a browser shows the name as the client wrote
    // it. The first client does not log in; its name is made from its system and user commands,
    // joined by a hyphen.
    const struct {
        std::vector<std::string> lines;
        std::string shown;  // a cell of the open sessions table
    } clients[] = {
        {{"system box", "user noID @CONFIGDIR@/x"}, ">box-&#64;CONFIGDIR&#64;/x@127.0.0.1</td>"},
        {{"login anna Anna-Pass-1", "newSession @CONFIGDIR@/"}, ">&#64;CONFIGDIR&#64;/</td>"},
        {{"login anna Anna-Pass-1", "newSession @HTTPDIR@/@PORT@"},
         ">&#64;HTTPDIR&#64;/&#64;PORT&#64;</td>"},
    };
    std::vector<std::unique_ptr<TcpClient>> connections;
    for (const auto& c : clients) {
        auto client = std::make_unique<TcpClient>(daemon.port);
        client->sendLine("DVLP");
        ASSERT_FALSE(client->readReply().empty());
        std::vector<std::string> lines = {"setProtocol 4"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // rfind with position 0 tests for a prefix. The first client's list ends with its user
        // command and gets a bare newSession, because a client without a session has no row in the
        // table; the others bring their own.
        if (lines.back().rfind("newSession", 0) != 0)
            lines.push_back("newSession");
        for (const std::string& line : lines) {
            client->sendLine(line);
            const std::vector<std::string> reply = client->readReply();
            ASSERT_FALSE(reply.empty()) << line;
            EXPECT_EQ(reply.back().substr(0, 2), "OK") << line;
        }
        connections.push_back(std::move(client));
    }
    const std::string page = get("/status.html");
    for (const auto& c : clients)
        EXPECT_NE(page.find(c.shown), std::string::npos) << c.shown << "\n" << page;
    // Had a variable been expanded, the real directory would be on the page, so its path must not
    // occur anywhere.
    EXPECT_EQ(page.find(daemon.configDir), std::string::npos) << page;
    EXPECT_EQ(page.find(daemon.httpDir), std::string::npos);
}

}  // namespace

namespace {

// The configuration listing is one page with the site's frame, and the
// pages' icon and default logo are there.
TEST_F(Web, ConfigurationPageIsOneDocumentAndTheImagesAreShipped) {
    start();
    const std::string page = bodyOf(get("/config.html"));
    // Counts how often the text occurs on the page. The search resumes one character after each
    // hit, so overlapping hits would count as well.
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = page.find(needle); at != std::string::npos; at = page.find(needle, at + 1))
            ++n;
        return n;
    };
    // Tags listed without their closing bracket also match when they carry attributes. A second
    // <html or <body would mean that one complete page was placed inside another.
    for (const char* once : {"<html", "<body", "</body>", "<header", "<footer", "<title>"})
        EXPECT_EQ(count(once), 1u) << once << "\n" << page;
    EXPECT_NE(page.find("portNo = "), std::string::npos);
    for (const char* image : {"/favicon.ico", "/penguin.png"}) {
        SCOPED_TRACE(image);
        const std::string answer = get(image);
        EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
        // More than 100 bytes rules out an empty file behind the 200 status.
        EXPECT_GT(bodyOf(answer).size(), 100u);
    }
    EXPECT_NE(page.find("<link rel=\"icon\" href=\"/favicon.ico\">"), std::string::npos);
}

}  // namespace
