// The logged-in browsers of the job pages: random ids and tokens, the idle
// limit through an injected clock, the token check, logout, the cookie.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "web/BrowserSessions.h"
#include "web/JobPages.h"

namespace {

using std::chrono::minutes;
using Clock = std::chrono::steady_clock;

// Session tests run against a clock they move by hand, so idle times of minutes or a year pass at
// once. They create sessions, advance the clock and ask again by id with an idle limit; that
// lookup both renews the session it returns and ends others idle too long, so the order of the
// calls decides the result. The cookie and query tests need no store and check static functions
// against fixed texts.
class BrowserSessionsTest : public ::testing::Test {
protected:
    Clock::time_point now = Clock::time_point(std::chrono::hours(1));
    // The lambda reads the member at each call, so adding to now moves the store's time without
    // replacing the store.
    BrowserSessions sessions{[this] { return now; }};
};

bool isLowerHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(BrowserSessionsTest, IdsAndTokensAreLongRandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto session = sessions.create("alice");
        // 128 bits each, as hex.
        EXPECT_EQ(session->id.size(), 32u);
        EXPECT_EQ(session->csrfToken.size(), 32u);
        EXPECT_TRUE(isLowerHex(session->id)) << session->id;
        EXPECT_TRUE(isLowerHex(session->csrfToken)) << session->csrfToken;
        EXPECT_NE(session->id, session->csrfToken);
        // Ids and tokens share one set, so an id that repeats an earlier token fails too.
        EXPECT_TRUE(seen.insert(session->id).second);
        EXPECT_TRUE(seen.insert(session->csrfToken).second);
    }
    // Every digit turns up: not a counter, not a fixed pattern.
    std::string all;
    for (const auto& text : seen)
        all += text;
    for (char digit : std::string("0123456789abcdef"))
        EXPECT_NE(all.find(digit), std::string::npos) << digit;
}

TEST_F(BrowserSessionsTest, ASessionEndsAfterTheIdleLimitAndEveryRequestRenewsIt) {
    auto session = sessions.create("alice");
    const std::string id = session->id;
    now += minutes(29);
    ASSERT_EQ(sessions.find(id, minutes(30)), session);
    // This makes 58 minutes since creation but only 29 since the last lookup.
    now += minutes(29);
    ASSERT_EQ(sessions.find(id, minutes(30)), session) << "the request before renewed it";
    now += minutes(31);
    EXPECT_EQ(sessions.find(id, minutes(30)), nullptr);
    // Ended for good, also with a longer limit afterwards.
    EXPECT_EQ(sessions.find(id, minutes(300)), nullptr);
    EXPECT_EQ(sessions.size(), 0u);
}

TEST_F(BrowserSessionsTest, AnyRequestEndsTheSessionsIdleTooLong) {
    auto abandoned = sessions.create("alice");
    // A weak pointer does not keep the session alive; once the local owner is reset, it expires as
    // soon as the store lets go.
    std::weak_ptr<BrowserSession> watched = abandoned;
    abandoned.reset();
    auto active = sessions.create("bob");
    now += minutes(20);
    ASSERT_EQ(sessions.find(active->id, minutes(30)), active);
    // Alice has now been idle for 40 minutes, Bob for 20.
    now += minutes(20);
    // Bob's request ends Alice's session, which nobody asks for any more.
    ASSERT_EQ(sessions.find(active->id, minutes(30)), active);
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(watched.expired());
}

TEST_F(BrowserSessionsTest, ALimitOfZeroKeepsSessionsForEver) {
    auto session = sessions.create("alice");
    now += std::chrono::hours(24 * 365);
    EXPECT_EQ(sessions.find(session->id, minutes(0)), session);
}

TEST_F(BrowserSessionsTest, LogoutEndsOnlyThatSession) {
    auto first = sessions.create("alice");
    auto second = sessions.create("alice");
    sessions.remove(first->id);
    EXPECT_EQ(sessions.find(first->id, minutes(30)), nullptr);
    EXPECT_EQ(sessions.find(second->id, minutes(30)), second);
    EXPECT_EQ(sessions.find("", minutes(30)), nullptr);
}

TEST_F(BrowserSessionsTest, OnlyTheSessionsOwnTokenMatches) {
    auto session = sessions.create("alice");
    auto other = sessions.create("bob");
    const std::string& token = session->csrfToken;
    EXPECT_TRUE(BrowserSessions::tokenMatches(*session, token));
    std::string changed = token;
    // Still 32 lower-case hex digits, so only the value can give the mismatch away.
    changed.back() = changed.back() == '0' ? '1' : '0';
    for (const std::string& offered :
         {std::string(), changed, token.substr(1), token + "0", other->csrfToken, session->id})
        EXPECT_FALSE(BrowserSessions::tokenMatches(*session, offered)) << offered;
}

TEST_F(BrowserSessionsTest, TheOldestIdleSessionMakesRoomWhenFull) {
    auto oldest = sessions.create("alice");
    // Starts at 1 because alice's session is already there. The seconds in between give each
    // session a distinct time of last use.
    for (size_t i = 1; i < BrowserSessions::kMaxSessions; ++i) {
        now += std::chrono::seconds(1);
        sessions.create("bob");
    }
    now += std::chrono::seconds(1);
    ASSERT_EQ(sessions.find(oldest->id, minutes(0)), oldest);  // now the newest in use
    // One more than fits, so one of bob's sessions has to go; the session created first stays
    // because it was used a moment ago.
    auto newest = sessions.create("carol");
    EXPECT_EQ(sessions.size(), BrowserSessions::kMaxSessions);
    EXPECT_EQ(sessions.find(oldest->id, minutes(0)), oldest);
    EXPECT_EQ(sessions.find(newest->id, minutes(0)), newest);
}

TEST(BrowserCookie, FlagsAndSecureOnlyUnderTls) {
    EXPECT_EQ(BrowserSessions::cookieLine("00ff", false),
              "Set-Cookie: DravnelJobs=00ff; Path=/jobs/; HttpOnly; SameSite=Strict\r\n");
    EXPECT_EQ(BrowserSessions::cookieLine("00ff", true),
              "Set-Cookie: DravnelJobs=00ff; Path=/jobs/; HttpOnly; SameSite=Strict; Secure\r\n");
    // An empty id makes the line that deletes the cookie: no value and an age of zero.
    EXPECT_NE(BrowserSessions::cookieLine("", true).find("DravnelJobs=; "), std::string::npos);
    EXPECT_NE(BrowserSessions::cookieLine("", true).find("Max-Age=0"), std::string::npos);
}

TEST(BrowserCookie, TheIdIsFoundAmongOtherCookies) {
    // The name has to match in full, so XDravnelJobs is passed over even when it comes first, and
    // a value with a quote in it is cut before the quote.
    const struct {
        const char* header;
        const char* id;
    } cases[] = {
        {"DravnelJobs=abc123", "abc123"},
        {"theme=dark; DravnelJobs=abc123; lang=de", "abc123"},
        {"XDravnelJobs=ffff; DravnelJobs=abc", "abc"},
        {"XDravnelJobs=ffff", ""},
        {"DravnelJobs=ab\"<script>", "ab"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BrowserSessions::idFromCookies(c.header), c.id) << c.header;
}

TEST(JobPagesQuery, ValuesArePercentDecoded) {
    // A plus sign stays a plus, and a broken escape such as %2 or %zz makes the whole value count
    // as not found. The name must match in full, so xpath does not serve for path.
    const struct {
        const char* uri;
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"/jobs/api/upload?path=a%2Fb%20c.txt", "path", true, "a/b c.txt"},
        {"/jobs/api/upload?mtime=5&path=x+y", "path", true, "x+y"},
        {"/jobs/api/upload?path=%C3%A4%2E%2E", "path", true, "\xC3\xA4.."},
        {"/jobs/api/upload?xpath=a", "path", false, ""},
        {"/jobs/api/upload?path=%2", "path", false, ""},
        {"/jobs/api/upload?path=%zz", "path", false, ""},
        {"/jobs/api/upload", "path", false, ""},
        {"/jobs/api/image?id=17", "id", true, "17"},
    };
    for (const auto& c : cases) {
        // Preset to the wrong answer, so the function has to write the flag in both cases.
        bool found = !c.found;
        EXPECT_EQ(JobPages::queryValue(c.uri, c.name, found), c.value) << c.uri;
        EXPECT_EQ(found, c.found) << c.uri;
    }
}

}  // namespace
