// The browsers logged in to the job pages. Each one has a random session id
// (its cookie), a token the page sends with every state-changing request
// (so that another site cannot make the browser post to us), the user's
// name and the spool session it is uploading into. A browser session ends
// at logout or after maxIdleMinutes without a request (0: never).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class Session;

class BrowserSession {
public:
    BrowserSession(std::string id, std::string csrfToken, std::string user);
    // The spool session still held goes with its files.
    ~BrowserSession();
    BrowserSession(const BrowserSession&) = delete;
    BrowserSession& operator=(const BrowserSession&) = delete;

    // Closes the spool session and deletes it from the spool; the caller
    // holds spoolLock (or is the destructor).
    void discardSpool();

    const std::string id;
    const std::string csrfToken;
    const std::string user;

    // Guards `spool`: several connections of one browser may upload or start
    // at once. Taken after no other lock; held while an upload streams.
    std::mutex spoolLock;
    // The session the next uploads go into; null until the first upload,
    // and again once a job took it.
    std::unique_ptr<Session> spool;
};

class BrowserSessions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr const char* kCookieName = "DravnelJobs";
    // Random bytes in an id and a token (written as twice as many hex digits).
    static constexpr size_t kRandomBytes = 16;
    // Browsers kept at once; the one idle longest goes for a new one.
    static constexpr size_t kMaxSessions = 1000;

    explicit BrowserSessions(Clock clock = std::chrono::steady_clock::now);

    // The daemon's browser sessions.
    static BrowserSessions& instance();

    // A new session of `user`, with a fresh id and token.
    std::shared_ptr<BrowserSession> create(const std::string& user);
    // The session of `id`, its idle time starting anew; null when there is
    // none. Every session idle longer than `idleLimit` (zero: no limit)
    // ends first, this one or another.
    std::shared_ptr<BrowserSession> find(const std::string& id,
                                         std::chrono::milliseconds idleLimit);
    // Ends the session of `id` (its spool session closes when the last
    // request holding it is done).
    void remove(const std::string& id);
    size_t size() const;

    // Whether `offered` is the session's token, compared in constant time
    // for tokens of the same length.
    static bool tokenMatches(const BrowserSession& session, const std::string& offered);
    // The value of the session cookie in a Cookie header, "" when absent.
    static std::string idFromCookies(const std::string& cookieHeader);
    // The Set-Cookie header line (with CR LF) for `id`; `secure` when the
    // request came over TLS. An empty id clears the cookie.
    static std::string cookieLine(const std::string& id, bool secure);

private:
    struct Entry {
        std::shared_ptr<BrowserSession> session;
        std::chrono::steady_clock::time_point lastUse;
    };

    Clock clock;
    // Guards `sessions`; a leaf lock: a session that ends is destroyed (and
    // its spool session closed) after the lock is released.
    mutable std::mutex lock;
    std::map<std::string, Entry> sessions;
};
