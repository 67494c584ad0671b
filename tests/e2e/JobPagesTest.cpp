// The job pages of the running daemon: login against the accounts file with
// the session cookie's flags (Secure only over TLS), the token on uploads,
// uploads streamed into the user's spool session (a folder with its
// directories; one cut off mid-file leaves nothing behind), and jobs
// started from them on a simulated writer: a burned disc, an image to
// download, a job that goes on after its browser left, a cancel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"
#include "support/TlsClient.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The tests speak plain HTTP to the job page interface and check the raw answers, the spool
// directory and the simulated disc. login() returns finished header lines with cookie and token,
// and the tests pass these on to upload(), startJob() and waitForJob(). Uploads gather in the
// user's spool session until startJob() turns them into a job, which waitForJob() then polls by
// its number. Environment, accounts and drives have to be set before start(), so SetUp() only
// prepares and each test starts the daemon itself. JobPagesBurning adds the simulated writer for
// the tests that run jobs.
std::string headerValue(const std::string& answer, const std::string& name) {
    // Searching with the line break in front finds the name only at the start of a line. The match
    // is case-sensitive, and a missing header gives an empty string, which the refused logins rely
    // on.
    const size_t at = answer.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    // The 4 counts the "\r\n" before the name and the ": " after it. For "Set-Cookie", 10
    // characters long, the value starts 14 after the match.
    const size_t start = at + name.size() + 4;
    return answer.substr(start, answer.find("\r\n", start) - start);
}

// Parsing runs with exceptions off: an answer without a body or with broken JSON gives a discarded
// value, for which is_object() is false, instead of ending the test with an exception.
nlohmann::json bodyOf(const std::string& answer) {
    const size_t start = answer.find("\r\n\r\n");
    return nlohmann::json::parse(start == std::string::npos ? "" : answer.substr(start + 4),
                                 nullptr, false);
}

class JobPages : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.useShippedPages();
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":anna@example.org\n");
        // Keeps failed logins quick. The test that measures the wait overrides this before it
        // calls start().
        daemon.env["DRAVNEL_LOGIN_DELAY_MS"] = "1";
    }
    // A skipped or early failed test may not have a running daemon.
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }
    // Separate from SetUp() so that a test can still change the environment, add a drive or pass
    // further settings. It returns once the daemon has printed its "uid = " line.
    void start(const std::string& extraConfig = "") {
        daemon.writeConfig("logLevel = 4\n" + extraConfig);
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }
    // Each line in `headers` must bring its own "\r\n", because the Content-Length line follows
    // directly. The length counts bytes, so binary and UTF-8 bodies work too.
    static std::string postText(const std::string& path, const std::string& body,
                                const std::string& headers = "") {
        return "POST " + path + " HTTP/1.0\r\nHost: localhost\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string post(const std::string& path, const std::string& body,
                     const std::string& headers = "") {
        return httpExchange(daemon.port, postText(path, body, headers));
    }
    // Logs anna in; the cookie and token headers of her browser.
    std::string login() {
        const std::string answer =
            post("/jobs/api/login", R"({"user":"anna","password":"Anna-Pass-1"})");
        const nlohmann::json body = bodyOf(answer);
        EXPECT_EQ(body["ok"], true) << answer;
        const std::string cookie = headerValue(answer, "Set-Cookie");
        // Only the name=value pair before the first ';' goes back to the server; Path, HttpOnly
        // and the rest are instructions to the browser.
        const std::string id = cookie.substr(0, cookie.find(';'));
        // The cookie line comes first. Tests that want the cookie without the token cut this text
        // at "X-CSRF".
        return "Cookie: " + id + "\r\nX-CSRF-Token: " + body.value("csrf", "") + "\r\n";
    }
    // `encodedPath` goes into the query as it is, so the caller must percent-encode it, slashes
    // included.
    std::string upload(const std::string& headers, const std::string& encodedPath,
                       const std::string& content) {
        return post("/jobs/api/upload?path=" + encodedPath, content, headers);
    }
    // The files below the spool, by their path inside it, with their content.
    std::map<std::string, std::string> spoolFiles() {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(daemon.spoolDir))
            if (entry.is_regular_file() && entry.path().filename() != "Dravnel.info")
                files[fs::relative(entry.path(), daemon.spoolDir).string()] =
                    readFile(entry.path().string());
        return files;
    }

    // The record of job `id` in the user's list, once `done` holds for it
    // (or the last one seen after 60 s).
    nlohmann::json waitForJob(const std::string& headers, int id,
                              const std::function<bool(const nlohmann::json&)>& done) {
        // Keeps the latest record, so that a wait that runs out still gives the caller something
        // to print. It stays null if the job was never listed.
        nlohmann::json seen;
        for (int i = 0; i < 600; ++i) {
            const nlohmann::json list = bodyOf(
                httpExchange(daemon.port, "GET /jobs/api/jobs HTTP/1.0\r\n" + headers + "\r\n"));
            // An answer that is not a JSON object is passed over and the list is asked for again.
            if (list.is_object())
                for (const auto& job : list["jobs"])
                    if (job["id"] == id)
                        seen = job;
            if (!seen.is_null() && done(seen))
                return seen;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return seen;
    }
    // A record without the field counts as unfinished.
    static bool finished(const nlohmann::json& job) { return job.value("finished", false); }
    // The job holds a writer and asks for a disc.
    static bool waitingForDisc(const nlohmann::json& job) {
        // Either sign is enough: the stage itself, or a message asking for the disc.
        if (job.value("stage", "") == "waiting for a disc")
            return true;
        for (const auto& message : job["messages"])
            if (message.get<std::string>().starts_with("Please insert"))
                return true;
        return false;
    }
    // Starts a job of the uploads so far; its number.
    int startJob(const std::string& headers, const std::string& options) {
        const std::string answer = post("/jobs/api/start", options, headers);
        const nlohmann::json body = bodyOf(answer);
        EXPECT_EQ(body["ok"], true) << answer << daemon.output();
        // Gives 0 if the answer has no number, after the check above has already recorded the
        // failure.
        return body.value("id", 0);
    }
    // Two files, one in a subdirectory and one of 300000 bytes. Decoded, the names are
    // "docs/a.txt" and "b.bin", which the burning tests look up on the disc as "/docs/a.txt" and
    // "/b.bin".
    void uploadProject(const std::string& headers) {
        EXPECT_EQ(bodyOf(upload(headers, "docs%2Fa%2Etxt", "first file\n"))["ok"], true);
        EXPECT_EQ(bodyOf(upload(headers, "b%2Ebin", std::string(300000, 'b')))["ok"], true);
    }
    std::string node(const std::string& drive = "sr0") { return daemon.simDir + "/dev-" + drive; }
    // A file of an ISO image (a disc's node or an image file) by its Joliet name.
    static std::string isoFile(const std::string& image, const std::string& path) {
        return runProgram({"/usr/bin/isoinfo", "-J", "-i", image, "-x", path}).out;
    }

    DaemonHarness daemon;
};

TEST_F(JobPages, LoginRefusedAndAcceptedWithTheCookiesFlags) {
    start();
    // The second and fourth entries carry a valid password, so it is the name that gets them
    // refused. "../anna" shows that a name with a path in it does not lead to anna's account.
    const struct {
        const char* body;
        const char* error;
    } refusals[] = {
        {R"({"user":"anna","password":"wrong"})", "Invalid password."},
        {R"({"user":"nobody","password":"Anna-Pass-1"})", "Unknown user."},
        {R"({"user":"anna","password":""})", "Invalid password."},
        {R"({"user":"../anna","password":"Anna-Pass-1"})", "Unknown user."},
    };
    for (const auto& refusal : refusals) {
        const std::string answer = post("/jobs/api/login", refusal.body);
        // rfind() with position 0 can only match at the very start, so this tests the status
        // line's beginning.
        EXPECT_EQ(answer.rfind("HTTP/1.0 403", 0), 0u) << answer;
        EXPECT_EQ(bodyOf(answer).value("error", ""), refusal.error) << answer;
        EXPECT_EQ(headerValue(answer, "Set-Cookie"), "") << answer;
    }
    // Two of the refused requests carried this password, and it must not show up in the daemon's
    // output.
    EXPECT_EQ(daemon.output().find("Anna-Pass-1"), std::string::npos);

    const std::string accepted =
        post("/jobs/api/login", R"({"user":"anna","password":"Anna-Pass-1"})");
    ASSERT_EQ(accepted.rfind("HTTP/1.0 200 OK", 0), 0u) << accepted;
    const std::string cookie = headerValue(accepted, "Set-Cookie");
    // regex_match() has to match the whole value, so an additional "; Secure" on this unencrypted
    // connection would fail here.
    EXPECT_TRUE(std::regex_match(
        cookie, std::regex("DravnelJobs=[0-9a-f]{32}; Path=/jobs/; HttpOnly; SameSite=Strict")))
        << cookie;
    const nlohmann::json body = bodyOf(accepted);
    EXPECT_EQ(body["user"], "anna");
    // The cookie alone identifies the user for this request, and the answer carries the same token
    // as the login did.
    const std::string me = httpExchange(
        daemon.port,
        "GET /jobs/api/me HTTP/1.0\r\nCookie: " + cookie.substr(0, cookie.find(';')) + "\r\n\r\n");
    EXPECT_EQ(bodyOf(me)["user"], "anna") << me;
    EXPECT_EQ(bodyOf(me)["csrf"], body["csrf"]) << me;
    // Without the cookie nobody is logged in.
    const std::string stranger = httpExchange(daemon.port, "GET /jobs/api/me HTTP/1.0\r\n\r\n");
    EXPECT_EQ(stranger.rfind("HTTP/1.0 401", 0), 0u) << stranger;
}

TEST_F(JobPages, WrongPasswordsAreSlowedPerPeerAcrossConnections) {
    using Clock = std::chrono::steady_clock;
    // Long enough to tell the wait from the normal time of a request.
    constexpr std::chrono::milliseconds kDelay{500};
    daemon.env["DRAVNEL_LOGIN_DELAY_MS"] = std::to_string(kDelay.count());
    start();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const auto begun = Clock::now();
        // The raw string ends inside the password, so attempt 1 sends "guess1" and attempt 5
        // "guess5". The common beginning lets one search of the log below cover them all.
        const std::string answer = post("/jobs/api/login", R"({"user":"anna","password":"guess)" +
                                                               std::to_string(attempt) + "\"}");
        EXPECT_EQ(bodyOf(answer).value("error", ""), "Invalid password.") << answer;
        // Only the fourth and fifth attempts are held to the wait; nothing is asserted about how
        // long the first three take.
        if (attempt > 3) {
            EXPECT_GE(Clock::now() - begun, kDelay) << attempt;
        }
    }
    // The 5 in the message shows that failures from separate requests are added up for the
    // address.
    EXPECT_TRUE(daemon.waitForOutput(
        "job page login failed for <anna> from 127.0.0.1 (5 from this address)"))
        << daemon.output();
    EXPECT_EQ(daemon.output().find("guess"), std::string::npos) << "password in the log";
    // The right password, still after the wait, forgets the failures.
    const auto begun = Clock::now();
    EXPECT_EQ(bodyOf(post("/jobs/api/login", R"({"user":"anna","password":"Anna-Pass-1"})"))["ok"],
              true);
    // This is the sixth login from the address. Even a correct password has to wait while the five
    // failures still count.
    EXPECT_GE(Clock::now() - begun, kDelay);
    // One more failure makes the count visible: 1 and not 6 means the successful login cleared it.
    post("/jobs/api/login", R"({"user":"anna","password":"guess6"})");
    EXPECT_TRUE(daemon.waitForOutput(
        "job page login failed for <anna> from 127.0.0.1 (1 from this address)"))
        << daemon.output();
}

TEST_F(JobPages, TheCookieIsSecureOverTls) {
    if (opensslProgram().empty())
        GTEST_SKIP() << "openssl command not found";
    // The certificate has to exist before start(), whose configuration names it.
    ASSERT_EQ(makeSelfSignedPem(daemon.path("server.pem"), daemon.path("cert.pem")), "");
    start("sslCertificateFile = " + daemon.path("server.pem") + "\n");
    TcpClient tcp(daemon.port);
    ASSERT_TRUE(tcp.connected());
    TlsClient tls(tcp.descriptor(), daemon.path("cert.pem"));
    ASSERT_TRUE(tls.handshake());
    tls.send(postText("/jobs/api/login", R"({"user":"anna","password":"Anna-Pass-1"})"));
    std::string line, cookie;
    // Reads to the end of the answer and keeps the cookie's line with its "\r". The expected text
    // ends in that "\r", so Secure must be the last attribute.
    while (tls.readLine(line))
        if (line.rfind("Set-Cookie: ", 0) == 0)
            cookie = line;
    EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict; Secure\r"), std::string::npos) << cookie;
}

TEST_F(JobPages, UploadsNeedTheTokenAndStoreNothingWithoutIt) {
    start();
    const std::string headers = login();
    // Works because login() puts the cookie line before the token line.
    const std::string cookieOnly = headers.substr(0, headers.find("X-CSRF-Token"));
    // Three ways to fail: no token, one that is too short, and 32 characters that are wrong.
    for (const std::string& wrong :
         {cookieOnly, cookieOnly + "X-CSRF-Token: 00\r\n",
          cookieOnly + "X-CSRF-Token: " + std::string(32, 'a') + "\r\n"}) {
        const std::string answer = upload(wrong, "evil.txt", "should not be stored");
        EXPECT_EQ(answer.rfind("HTTP/1.0 403", 0), 0u) << answer;
    }
    EXPECT_TRUE(spoolFiles().empty());
    const std::string answer = upload(headers, "good.txt", "stored");
    // A count of 1 also shows that the refused uploads were not counted in the session.
    EXPECT_EQ(bodyOf(answer)["files"], 1) << answer;
    std::map<std::string, std::string> files = spoolFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, "stored");
    EXPECT_TRUE(files.begin()->first.ends_with("/good.txt")) << files.begin()->first;
}

TEST_F(JobPages, AFolderUploadKeepsItsDirectories) {
    start();
    const std::string headers = login();
    // Each row gives the encoded name, the path expected in the spool and the content. The
    // "\xC3\xBC" literal ends before "bersicht" because a hex escape would take the following "be"
    // as further digits.
    const struct {
        const char* encoded;
        const char* path;
        const char* content;
    } files[] = {
        {"photos%2F2026%2Fbeach.jpg", "photos/2026/beach.jpg", "jpeg bytes"},
        {"photos%2F%C3%BCbersicht%20%E2%82%AC%2Etxt",
         "photos/\xC3\xBC"
         "bersicht \xE2\x82\xAC.txt",
         "utf-8 name"},
        {"photos%2Fa%2E%2Eb", "photos/a..b", "dots inside a name"},
        {"photos%2Fempty", "photos/empty", ""},
    };
    int count = 0;
    for (const auto& file : files) {
        const std::string answer = upload(headers, file.encoded, file.content);
        const nlohmann::json body = bodyOf(answer);
        EXPECT_EQ(body["ok"], true) << answer;
        // The count grows with each upload, 1 to 4, so all files land in the same session, the
        // empty one included.
        EXPECT_EQ(body["files"], ++count) << answer;
    }
    // A path that climbs out is refused.
    const std::string climbing = upload(headers, "photos%2F%2E%2E%2F%2E%2E%2Fescape", "x");
    EXPECT_EQ(bodyOf(climbing)["error"], "file name contains /../") << climbing;

    std::map<std::string, std::string> stored = spoolFiles();
    // Still four files, so the refused path stored nothing.
    ASSERT_EQ(stored.size(), std::size(files));
    // Cutting the known tail off one stored path leaves the session and track directories, for
    // example "anna-1/track001/". The other files must lie below the same prefix.
    std::string track;
    for (const auto& [path, content] : stored)
        if (path.ends_with("/photos/2026/beach.jpg"))
            track = path.substr(0, path.size() - std::string("photos/2026/beach.jpg").size());
    ASSERT_FALSE(track.empty());
    for (const auto& file : files)
        EXPECT_EQ(stored[track + file.path], file.content) << file.path;
}

TEST_F(JobPages, AnUploadCutOffMidFileLeavesNothing) {
    start();
    const std::string headers = login();
    // A plain socket is used because the request has to promise more than it sends: 1000000 bytes
    // announced, 70000 delivered.
    const int fd = connectToLoopback(daemon.port);
    ASSERT_GE(fd, 0);
    const std::string partial = "POST /jobs/api/upload?path=big.bin HTTP/1.0\r\n" + headers +
                                "Content-Length: 1000000\r\n\r\n" + std::string(70000, 'x');
    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    // Closes only the sending direction, so the daemon sees the end of the data while its side can
    // still be read until it closes the connection.
    shutdown(fd, SHUT_WR);
    readUntilClosed(fd);
    close(fd);
    ASSERT_TRUE(daemon.waitForOutput("unexpected end of inStream")) << daemon.output();

    // The next upload of the browser waits for the cut one to end.
    const std::string answer = upload(headers, "small.txt", "whole");
    // The cut upload is neither counted nor left on disk.
    EXPECT_EQ(bodyOf(answer)["files"], 1) << answer;
    std::map<std::string, std::string> files = spoolFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.begin()->first.ends_with("/small.txt")) << files.begin()->first;
    // "whole" has 5 bytes and is reported as 1 KB, so sizes are rounded up. The 70000 bytes of the
    // cut upload would show as far more.
    EXPECT_EQ(bodyOf(answer)["sizeKB"], 1) << answer;
}

// Adds one simulated writer, sr0, to the fixture. The disc is left to each test, because whether
// and when one is inserted decides if a job runs through or waits.
class JobPagesBurning : public JobPages {
protected:
    void startBurner() {
        // Drive and speed have to be in place before start() launches the daemon.
        daemon.addSimulatedDrive("sr0", "0,0,0");
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
        start("ejectOnReservation = off\n");
    }
};

TEST_F(JobPagesBurning, ABurnFromTheBrowserWritesTheUploads) {
    startBurner();
    // Inserted before the job starts, so it does not have to wait for a disc.
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const std::string headers = login();
    uploadProject(headers);
    const int id = startJob(headers, R"({"volumeID":"FROM_WEB"})");
    const nlohmann::json job = waitForJob(headers, id, finished);
    ASSERT_EQ(job.value("stage", ""), "done") << job.dump() << daemon.output();
    EXPECT_EQ(job["ok"], true);
    EXPECT_EQ(job["kind"], "burn");
    EXPECT_EQ(isoFile(node(), "/docs/a.txt"), "first file\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
    EXPECT_TRUE(isoFile(node(), "/b.bin") == std::string(300000, 'b'));
    // isoinfo -d prints the volume descriptor, where the volumeID given at the start must appear.
    EXPECT_NE(runProgram({"/usr/bin/isoinfo", "-d", "-i", node()}).out.find("FROM_WEB"),
              std::string::npos);
    // The session went with the job: the next upload starts a new one.
    const nlohmann::json next = bodyOf(upload(headers, "c.txt", "c"));
    // With the old session still open the count would be 3, the two project files and this one.
    EXPECT_EQ(next["files"], 1) << next.dump();
}

TEST_F(JobPagesBurning, AnImageJobIsDownloadedAsAnIsoFile) {
    startBurner();
    const std::string headers = login();
    uploadProject(headers);
    // No disc is inserted in this test: the job writes an image and finishes without one.
    const int id = startJob(headers, R"({"image":true})");
    const nlohmann::json job = waitForJob(headers, id, finished);
    ASSERT_EQ(job.value("stage", ""), "done") << job.dump() << daemon.output();
    EXPECT_EQ(job["image"], true);
    // The request carries the cookie without the token, and the last "\r\n" closes the headers.
    const std::string answer =
        httpExchange(daemon.port, "GET /jobs/api/image?id=" + std::to_string(id) + " HTTP/1.0\r\n" +
                                      headers.substr(0, headers.find("X-CSRF")) + "\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << answer.substr(0, 300);
    EXPECT_EQ(headerValue(answer, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(headerValue(answer, "Content-Disposition"),
              "attachment; filename=\"job" + std::to_string(id) + ".iso\"");
    const std::string image = answer.substr(answer.find("\r\n\r\n") + 4);
    // Comparing the announced length with the bytes received would reveal a shortened download.
    EXPECT_EQ(headerValue(answer, "Content-Length"), std::to_string(image.size()));
    // isoinfo reads from a file, so the received bytes are saved before their content is checked.
    writeFile(daemon.path("download.iso"), image);
    EXPECT_EQ(isoFile(daemon.path("download.iso"), "/docs/a.txt"), "first file\n");
    EXPECT_TRUE(isoFile(daemon.path("download.iso"), "/b.bin") == std::string(300000, 'b'));
}

TEST_F(JobPagesBurning, AJobGoesOnAfterItsBrowserLeftAndIsListedAfterTheNextLogin) {
    startBurner();
    const std::string first = login();
    uploadProject(first);
    const int id = startJob(first, R"({"offline":true})");
    // No disc yet: the job waits for one.
    const nlohmann::json waiting = waitForJob(first, id, waitingForDisc);
    ASSERT_TRUE(waitingForDisc(waiting)) << waiting.dump();

    // The browser goes without logging out; a new login (a new cookie) sees
    // the job and follows it to its end.
    const std::string second = login();
    // Differing header lines show that the second login got a session of its own.
    ASSERT_NE(second, first);
    // The condition accepts whatever record it is given, so this returns as soon as the job is in
    // the new session's list.
    EXPECT_EQ(waitForJob(second, id, [](const nlohmann::json&) { return true; })["id"], id);
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const nlohmann::json job = waitForJob(second, id, finished);
    EXPECT_EQ(job.value("stage", ""), "done") << job.dump() << daemon.output();
    EXPECT_EQ(isoFile(node(), "/docs/a.txt"), "first file\n");
}

TEST_F(JobPagesBurning, AProtocolBurnGoneOfflineIsListedForItsUser) {
    startBurner();
    {
        // The client lives only in this block. Leaving it closes the connection, which is what
        // puts the job to the test.
        auto client = protocolClient(daemon.port, 6, "anna Anna-Pass-1");
        ASSERT_EQ(lastLine(ask(*client, "newSession")), "OK ");
        ASSERT_EQ(lastLine(ask(*client, "setJoliet")), "OK ");
        // The 8 is the size in bytes of "offline\n", line break included, and must match the data
        // sent after the command.
        ASSERT_EQ(lastLine(ask(*client, "putFile offline.txt 8 644 0", "offline\n")).rfind("OK", 0),
                  0u);
        EXPECT_EQ(lastLine(ask(*client, "burnSession --reserveWriterOffline")),
                  "OK reserving and burning offline");
        // The client goes; the job waits for its disc.
    }
    const std::string headers = login();
    nlohmann::json list;
    // Asks every 50 ms, at most 100 times, until the list holds a job.
    for (int i = 0; i < 100 && (!list.is_object() || list["jobs"].empty()); ++i) {
        list =
            bodyOf(httpExchange(daemon.port, "GET /jobs/api/jobs HTTP/1.0\r\n" + headers + "\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(list["jobs"].size(), 1u) << list.dump();
    // The protocol's answer did not give a job number, so it is taken from the list.
    const int id = list["jobs"][0]["id"];
    // Seeing the job wait before the disc goes in shows that it outlived its client. Inserting the
    // disc first would let it finish unnoticed.
    EXPECT_TRUE(waitingForDisc(waitForJob(headers, id, waitingForDisc))) << daemon.output();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    const nlohmann::json job = waitForJob(headers, id, finished);
    EXPECT_EQ(job.value("stage", ""), "done") << job.dump() << daemon.output();
    EXPECT_EQ(job["result"], "cdrecord success");
    EXPECT_EQ(isoFile(node(), "/offline.txt"), "offline\n");
}

TEST_F(JobPagesBurning, ACancelledJobEndsWithoutWriting) {
    startBurner();
    const std::string headers = login();
    uploadProject(headers);
    // Without options the job needs a disc, and none is ever inserted here, so it stays waiting
    // until it is cancelled.
    const int id = startJob(headers, "{}");
    const nlohmann::json waiting = waitForJob(headers, id, waitingForDisc);
    ASSERT_TRUE(waitingForDisc(waiting)) << waiting.dump();
    const std::string cancel =
        post("/jobs/api/cancel", "{\"id\":" + std::to_string(id) + "}", headers);
    // This only says that the request was accepted; the job's actual end is awaited below.
    EXPECT_EQ(bodyOf(cancel)["ok"], true) << cancel;
    const nlohmann::json job = waitForJob(headers, id, finished);
    // A cancelled job counts as finished but not as ok, so both fields are needed to tell it from
    // a successful one.
    EXPECT_EQ(job.value("stage", ""), "cancelled") << job.dump() << daemon.output();
    EXPECT_EQ(job["ok"], false);
}

}  // namespace
