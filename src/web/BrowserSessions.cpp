/*
 * Keeps the logged-in browsers in a mutex-guarded map from session id to session and time of last
 * use, and reads and writes the cookie that carries the id. create adds an entry, find renews its
 * time and sweeps out idle ones, remove drops one. Each of them moves a session that ends into a
 * local, so that its destructor, which reaches into the store through discardSpool, runs without
 * the map's lock. A session that some request still holds lives on until that pointer is gone too.
 */
#include "web/BrowserSessions.h"

#include <algorithm>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/RandomText.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Session.h"
#include "protocol/Store.h"

BrowserSession::BrowserSession(std::string id, std::string csrfToken, std::string user)
    : id(std::move(id)), csrfToken(std::move(csrfToken)), user(std::move(user)) {}

BrowserSession::~BrowserSession() {
    discardSpool();
}

void BrowserSession::discardSpool() {
    if (!spool)
        return;
    // Copied first, because reset() destroys the object that knows the identifier, and the store
    // needs it afterwards to delete the session.
    const std::string identifier = spool->identifier();
    spool.reset();
    if (std::shared_ptr<Store> store = RuntimeObjects::store()) {
        try {
            store->removeSession(identifier);
        } catch (Exception* e) {
            // Exceptions are thrown as pointers, so the catcher frees them. None may get out of
            // here: the destructor calls this method, and an exception leaving a destructor
            // terminates the process.
            std::unique_ptr<Exception> owned(e);
            Log::instance().logf(1, "exception: %s", owned->message.cstr());
        }
    }
}

BrowserSessions::BrowserSessions(Clock clock) : clock(std::move(clock)) {}

BrowserSessions& BrowserSessions::instance() {
    static BrowserSessions sessions;
    return sessions;
}

std::shared_ptr<BrowserSession> BrowserSessions::create(const std::string& user) {
    auto session = std::make_shared<BrowserSession>(
        RandomText::hex(kRandomBytes, "Cannot make a session id."),
        RandomText::hex(kRandomBytes, "Cannot make a session id."), user);
    // A session that ends here closes its spool session only after the
    // lock is released (that takes the store's locks).
    std::shared_ptr<BrowserSession> evicted;
    std::lock_guard<std::mutex> guard(lock);
    // A linear scan finds the smallest lastUse. Making room before the insertion keeps the map at
    // kMaxSessions entries or fewer.
    if (sessions.size() >= kMaxSessions) {
        auto oldest = std::min_element(
            sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
        evicted = std::move(oldest->second.session);
        sessions.erase(oldest);
    }
    sessions[session->id] = {session, clock()};
    return session;
}

std::shared_ptr<BrowserSession> BrowserSessions::find(const std::string& id,
                                                      std::chrono::milliseconds idleLimit) {
    // Declared before the guard, since locals are destroyed in reverse order: the lock is released
    // first, then the sessions end.
    std::vector<std::shared_ptr<BrowserSession>> ended;
    std::lock_guard<std::mutex> guard(lock);
    const auto now = clock();
    // Every request ends the sessions idle too long, so that an abandoned
    // browser's spool session does not stay open.
    if (idleLimit.count() > 0) {
        for (auto it = sessions.begin(); it != sessions.end();) {
            // A session idle for exactly the limit survives. The one being asked for gets no
            // exception: if it is too old, the lookup below finds nothing.
            if (now - it->second.lastUse > idleLimit) {
                ended.push_back(std::move(it->second.session));
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto found = sessions.find(id);
    if (found == sessions.end())
        return nullptr;
    found->second.lastUse = now;
    return found->second.session;
}

void BrowserSessions::remove(const std::string& id) {
    std::shared_ptr<BrowserSession> ended;
    std::lock_guard<std::mutex> guard(lock);
    auto found = sessions.find(id);
    if (found == sessions.end())
        return;
    ended = std::move(found->second.session);
    sessions.erase(found);
}

size_t BrowserSessions::size() const {
    std::lock_guard<std::mutex> guard(lock);
    return sessions.size();
}

bool BrowserSessions::tokenMatches(const BrowserSession& session, const std::string& offered) {
    const std::string& expected = session.csrfToken;
    if (offered.size() != expected.size())
        return false;
    // Collects the differing bits of all positions without leaving the loop early, so the time
    // taken does not tell where the first wrong character is.
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ offered[i]);
    return difference == 0;
}

std::string BrowserSessions::idFromCookies(const std::string& cookieHeader) {
    const std::string name = std::string(kCookieName) + "=";
    // In "XDravnelJobs=1; DravnelJobs=ab" the match at 1 follows an "X" and is passed over; the
    // next one follows a blank and gives "ab".
    for (size_t at = cookieHeader.find(name); at != std::string::npos;
         at = cookieHeader.find(name, at + 1)) {
        // Only a whole cookie name counts: at the start or after "; ".
        if (at > 0 && cookieHeader[at - 1] != ' ' && cookieHeader[at - 1] != ';')
            continue;
        size_t end = at + name.size();
        while (end < cookieHeader.size() && isxdigit(static_cast<unsigned char>(cookieHeader[end])))
            ++end;
        return cookieHeader.substr(at + name.size(), end - at - name.size());
    }
    return "";
}

std::string BrowserSessions::cookieLine(const std::string& id, bool secure) {
    std::string line = "Set-Cookie: " + std::string(kCookieName) + "=" + id +
                       "; Path=/jobs/; HttpOnly; SameSite=Strict";
    // Max-Age=0 makes the browser drop the cookie at once. It matches cookies by name and path, so
    // the clearing line needs the same Path as the setting one.
    if (id.empty())
        line += "; Max-Age=0";
    if (secure)
        line += "; Secure";
    return line + "\r\n";
}
