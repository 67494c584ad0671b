// The job pages' interface served in this process: the password refused in
// plain text from another machine, the token on state-changing requests,
// and a user who can neither see nor cancel another user's job. The peer is
// the far end of a socket pair: it has no IPv4 address, so it counts as a
// peer on another machine.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "WebTesting.h"
#include "foundation/Socket.h"
#include "protocol/JobRecord.h"
#include "support/TestSupport.h"
#include "web/BrowserSessions.h"
#include "web/HTTPServer.h"
#include "web/RequestTokenizer.h"

using namespace testsupport;

namespace {

// Each test begins with no job records and two live browser sessions, one for alice and one for
// bob. A request is built as raw HTTP text, handed to HTTPServer::run over a socket pair on the
// calling thread, and checked through the answer text and through the state left in JobRecords and
// BrowserSessions. Those two stores are shared by the whole process, so the set-up and tear-down
// have to clear what a test put there, or the next test would see foreign jobs.
class JobPagesServed : public ::testing::Test {
protected:
    void SetUp() override {
        JobRecords::clear();
        alice = BrowserSessions::instance().create("alice");
        bob = BrowserSessions::instance().create("bob");
    }
    void TearDown() override {
        // remove() also gets ids that are already gone: the logout test ends alice's session
        // before this runs.
        BrowserSessions::instance().remove(alice->id);
        BrowserSessions::instance().remove(bob->id);
        JobRecords::clear();
    }

    // The whole answer to `request`.
    static std::string exchange(const std::string& request) {
        webtest::Peer peer(request, false);
        // Ends the sending direction only. Reading past the request then meets the end of input
        // instead of waiting for more, while the answer can still come back the other way.
        shutdown(peer.theirs.get(), SHUT_WR);
        {
            // The inner scope destroys the socket and the tokenizer before received() collects the
            // answer.
            Socket socket(peer.ours);
            socket.setCloseWait(std::chrono::milliseconds(0));
            RequestTokenizer tokenizer(*socket.getReader());
            // run() takes the first word as an argument, so exactly one token must be read before
            // the call. For "POST /jobs/api/new HTTP/1.0" it gets "POST" and finds the path still
            // unread.
            EXPECT_EQ(tokenizer.next(), RequestTokenizer::kWord);
            HTTPServer::run(socket, tokenizer, tokenizer.getToken());
        }
        return peer.received();
    }
    static std::string post(const std::string& path, const std::string& body,
                            const std::string& headers) {
        // Each line in `headers` must bring its own "\r\n"; an empty string adds no header. The
        // length is counted from the body, so a body of any size, including an empty one with
        // length 0, is announced correctly.
        return exchange("POST " + path + " HTTP/1.0\r\nHost: burner.example\r\n" + headers +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    static std::string get(const std::string& path, const std::string& headers) {
        return exchange("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
    }
    // Without the token only the cookie line is returned, so a test can append a token line of its
    // own choosing.
    static std::string as(const BrowserSession& browser, bool withToken = true) {
        return "Cookie: DravnelJobs=" + browser.id + "\r\n" +
               (withToken ? "X-CSRF-Token: " + browser.csrfToken + "\r\n" : "");
    }
    static nlohmann::json bodyOf(const std::string& answer) {
        const size_t start = answer.find("\r\n\r\n");
        // With exceptions turned off, a body that is not JSON gives a discarded value, for which
        // is_object() is false. An answer without a blank line is parsed from its start.
        return nlohmann::json::parse(answer.substr(start == std::string::npos ? 0 : start + 4),
                                     nullptr, false);
    }

    webtest::Settings settings;
    std::shared_ptr<BrowserSession> alice, bob;
};

TEST_F(JobPagesServed, APasswordInPlainTextFromAnotherMachineIsRefused) {
    const std::string form = R"({"user":"alice","password":"secret"})";
    const std::string refused = post("/jobs/api/login", form, "");
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the whole answer.
    EXPECT_EQ(refused.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << refused;
    EXPECT_NE(refused.find("href=\"https://burner.example:"), std::string::npos) << refused;
    EXPECT_NE(refused.find("/jobs/api/login\""), std::string::npos) << refused;
    EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos);

    // Allowed by the administrator, the password is checked (this process
    // has no accounts, so the check fails, but it ran).
    settings.flag("allowPasswordsOverHTTP", true);
    const std::string checked = post("/jobs/api/login", form, "");
    const nlohmann::json answer = bodyOf(checked);
    ASSERT_TRUE(answer.is_object()) << checked;
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(checked.find("Password not sent"), std::string::npos) << checked;
    EXPECT_EQ(checked.find("Set-Cookie"), std::string::npos);
}

TEST_F(JobPagesServed, StateChangingRequestsNeedTheSessionsToken) {
    auto record = JobRecords::create("alice", "burn");
    const std::string body = "{\"id\":" + std::to_string(record->id()) + "}";
    // A missing cookie gives 401 even when the token is a valid one, since there is no session to
    // compare it with. A known cookie with a missing, made-up or foreign token gives 403.
    const struct {
        const char* what;
        std::string headers;
        int status;
    } cases[] = {
        {"no cookie", "X-CSRF-Token: " + alice->csrfToken + "\r\n", 401},
        {"no token", as(*alice, false), 403},
        {"a wrong token", as(*alice, false) + "X-CSRF-Token: 0123\r\n", 403},
        {"another browser's token", as(*alice, false) + "X-CSRF-Token: " + bob->csrfToken + "\r\n",
         403},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/jobs/api/cancel", "/jobs/api/logout", "/jobs/api/new"}) {
            const std::string answer = post(path, body, c.headers);
            EXPECT_EQ(answer.rfind("HTTP/1.0 " + std::to_string(c.status), 0), 0u)
                << c.what << " " << path << ": " << answer;
        }
        // The effects are checked after each set of headers, not just the status: a cancel or
        // logout that answered with a refusal but still acted would show here.
        EXPECT_FALSE(record->cancelRequested()) << c.what;
        EXPECT_NE(BrowserSessions::instance().find(alice->id, std::chrono::minutes(0)), nullptr)
            << c.what;
    }
    // The same body with the matching token succeeds, which shows that the refusals above came
    // from the headers and not from the job id.
    const std::string cancelled = post("/jobs/api/cancel", body, as(*alice));
    EXPECT_EQ(cancelled.rfind("HTTP/1.0 200 OK", 0), 0u) << cancelled;
    EXPECT_TRUE(record->cancelRequested());
}

TEST_F(JobPagesServed, AUserSeesAndCancelsOnlyTheirOwnJobs) {
    auto ofAlice = JobRecords::create("alice", "burn");
    auto ofBob = JobRecords::create("bob", "image");
    // An image path and a successful finish make this job one that offers an image, which Bob's
    // own list reports further down.
    ofBob->setImageFile(settings.get().active().httpDir().str() + "/none.iso");
    ofBob->finish(true, "image ready");

    const nlohmann::json list = bodyOf(get("/jobs/api/jobs", as(*alice)));
    ASSERT_TRUE(list.is_object());
    // The size has to be asserted first, because indexing a constant JSON array past its end is
    // undefined.
    ASSERT_EQ(list["jobs"].size(), 1u) << list.dump();
    EXPECT_EQ(list["jobs"][0]["id"], ofAlice->id());
    EXPECT_EQ(list["jobs"][0]["stage"], "queued");

    const std::string bobsId = std::to_string(ofBob->id());
    const std::string cancel = post("/jobs/api/cancel", "{\"id\":" + bobsId + "}", as(*alice));
    EXPECT_EQ(cancel.rfind("HTTP/1.0 404", 0), 0u) << cancel;
    EXPECT_FALSE(ofBob->cancelRequested());
    // As if it did not exist: the same answer as for a job nobody has.
    const std::string unknown = post("/jobs/api/cancel", "{\"id\":99999}", as(*alice));
    EXPECT_EQ(bodyOf(unknown), bodyOf(cancel));
    const std::string image = get("/jobs/api/image?id=" + bobsId, as(*alice));
    EXPECT_EQ(image.rfind("HTTP/1.0 404", 0), 0u) << image;

    const nlohmann::json bobs = bodyOf(get("/jobs/api/jobs", as(*bob)));
    ASSERT_EQ(bobs["jobs"].size(), 1u);
    EXPECT_EQ(bobs["jobs"][0]["id"], ofBob->id());
    EXPECT_EQ(bobs["jobs"][0]["image"], true);
}

TEST_F(JobPagesServed, LogoutEndsTheBrowserSession) {
    const std::string answer = post("/jobs/api/logout", "", as(*alice));
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK", 0), 0u) << answer;
    EXPECT_NE(answer.find("Set-Cookie: DravnelJobs=; Path=/jobs/"), std::string::npos) << answer;
    // The old cookie is sent again on purpose: the 401 shows that the session ended on the server,
    // not merely that the browser was told to empty its cookie.
    const std::string after = get("/jobs/api/jobs", as(*alice));
    EXPECT_EQ(after.rfind("HTTP/1.0 401", 0), 0u) << after;
}

}  // namespace
