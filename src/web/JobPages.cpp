/*
 * Answers the requests of the job pages: login and logout, uploads into a spool session, starting,
 * listing and cancelling jobs, and the download of a finished image. JobPages::answer passes a
 * request to dispatch, which handles a POST to login by itself and needs a logged-in browser for
 * everything else. Handlers return a response or throw, and answer turns the throw into a JSON
 * failure, so sending happens in one place. Uploads collect in the browser's spool until start
 * moves it into a job. Code that reads or replaces the spool holds the browser's spoolLock
 * meanwhile.
 */
#include "web/JobPages.h"

#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/Socket.h"
#include "foundation/SocketReader.h"
#include "protocol/AccountLogin.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/JobRecord.h"
#include "protocol/JobService.h"
#include "protocol/NameRules.h"
#include "protocol/Session.h"
#include "web/BrowserSessions.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PasswordTransport.h"
#include "web/PeerFailures.h"

using json = nlohmann::json;

namespace {

// Wrong passwords on the login of the job pages, per peer.
PeerFailures loginFailures;
// Numbers the spool sessions of browsers ("web1", "web2", ...).
std::atomic<int> spoolNumber{0};

// Counted in bytes. A longer volume ID is cut in optionsFrom, while a user name over its own limit
// fails the login.
constexpr size_t kMaxVolumeID = 32;
constexpr size_t kMaxUserName = 256;
// Compared exactly, case included: "DVD-R" is accepted, "dvd-r" is refused.
constexpr const char* kMedia[] = {"CD-R", "CD-RW", "DVD-RW", "DVD-R", "DVD+RW", "DVD+R"};

// A refusal the page shows as it is; `status` is the HTTP status.
struct Refusal {
    int status;
    std::string message;
};

// Bytes that are not valid UTF-8 come out as the replacement character. With the default handler
// dump() would throw a json exception, which answer() does not catch. The indent of -1 keeps the
// text on one line.
std::string jsonText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The response is taken by value and stays whole until the access log has read it, after the
// sending.
void send(Socket& socket, HTTPRequest& request, PrintWriter& writer, HTTPResponse response) {
    response.send(writer);
    accessLog(socket, request, response);
}

// A status missing from the table keeps whatever text setStatus() left, so a new status used in a
// Refusal needs an entry here. Callers that add headers append to extraLines with +=, since a
// plain assignment would drop the no-store line; each header line ends with its own CRLF.
HTTPResponse jsonAnswer(int status, const json& value) {
    static const std::pair<int, const char*> kTexts[] = {
        {200, "OK"},        {400, "Bad Request"},     {401, "Unauthorized"},     {403, "Forbidden"},
        {404, "Not Found"}, {411, "Length Required"}, {413, "Payload Too Large"}};
    HTTPResponse response;
    response.setStatus(status);
    for (const auto& [code, text] : kTexts)
        if (code == status)
            response.statusText = text;
    response.setBody(jsonText(value) + "\n", "application/json; charset=utf-8");
    response.extraLines = "Cache-Control: no-store\r\n";
    return response;
}

// Failures have the same shape everywhere: "ok" is false and "error" holds the message.
HTTPResponse failure(int status, const std::string& message) {
    return jsonAnswer(status, {{"ok", false}, {"error", message}});
}

// The method is compared without regard to case. Anything that is not POST is handled like a GET
// by dispatch().
bool isPost(const HTTPRequest& request) {
    return strcasecmp(request.method.c_str(), "POST") == 0;
}

// The request path without the prefix and the query.
std::string endpoint(const std::string& uri) {
    // The URI must begin with kApiPrefix: the prefix is cut off by length and not compared, and
    // substr() throws on a URI shorter than it. What remains of "upload?path=a" is "upload";
    // without a "?" find() gives npos and the whole rest is kept.
    std::string rest = uri.substr(std::string(JobPages::kApiPrefix).size());
    return rest.substr(0, rest.find('?'));
}

// The body bytes already read with the headers go back in front of the
// stream, which then carries the body.
InputStream& bodyStream(Socket& socket) {
    InputStream& in = *socket.getInputStream();
    if (SocketReader* reader = socket.getReader())
        in.unread(reader->takeBuffered());
    return in;
}

// A small body (JSON), read whole within the request's bound.
json readJson(Socket& socket, const HTTPRequest& request) {
    // A negative length is refused together with one that is too large, before the length is used
    // to size the buffer below.
    if (request.contentBytes < 0 || request.contentBytes > JobPages::kMaxJsonBytes)
        throw Refusal{413, "request too large"};
    InputStream& in = bodyStream(socket);
    // One deadline covers the whole body, not each read, so a client that sends single bytes
    // cannot stretch the time. It is lifted again once the body is complete.
    in.setDeadline(std::chrono::steady_clock::now() + HTTPRequest::headerTime());
    std::string body(static_cast<size_t>(request.contentBytes), '\0');
    int got = 0;
    // A read may bring less than asked for: of 100 bytes, a first read of 60 leaves 40 for the
    // next, stored from offset 60.
    while (got < static_cast<int>(body.size())) {
        const int n = in.read(body.data(), got, static_cast<int>(body.size()) - got);
        if (n <= 0)
            throw Refusal{400, "unexpected end of inStream"};
        got += n;
    }
    in.setDeadline(std::nullopt);
    // An absent body counts as an empty object, so each field takes its fallback.
    if (body.empty())
        return json::object();
    // With exceptions switched off, a syntax error gives a discarded value, which is not an
    // object. The one test below therefore refuses broken JSON as well as arrays and plain values.
    json value = json::parse(body, nullptr, false);
    if (!value.is_object())
        throw Refusal{400, "error in command"};
    return value;
}

// A field of a JSON body, `fallback` when absent; of the wrong type: refused.
template <typename T>
T field(const json& body, const char* name, T fallback) {
    auto found = body.find(name);
    // An explicit null is treated like a missing field.
    if (found == body.end() || found->is_null())
        return fallback;
    try {
        return found->get<T>();
    } catch (const json::exception&) {
        throw Refusal{400, "missing or invalid argument"};
    }
}

// A negative setting is raised to 0. The product is formed in long long: 30 minutes of 60000
// milliseconds each would give 1800000.
std::chrono::milliseconds idleLimit() {
    const int minutes = Config::current()->active().maxIdleMinutes();
    return std::chrono::milliseconds(static_cast<long long>(minutes > 0 ? minutes : 0) *
                                     ConnectionLimits::idleMinuteMilliseconds());
}

// The logged-in browser of the request; a POST must carry its token.
std::shared_ptr<BrowserSession> browserOf(const HTTPRequest& request) {
    const std::string id = BrowserSessions::idFromCookies(request.cookies);
    std::shared_ptr<BrowserSession> browser =
        id.empty() ? nullptr : BrowserSessions::instance().find(id, idleLimit());
    // The login is tested before the token, so an expired session is answered with 401 and a stale
    // page with 403. Requests other than POST need no token, which lets a reloaded page fetch the
    // current one through "me".
    if (!browser)
        throw Refusal{401, "Not logged in."};
    if (isPost(request) && !BrowserSessions::tokenMatches(*browser, request.csrfToken))
        throw Refusal{403, "The page is out of date: reload it."};
    return browser;
}

json writersJson() {
    // The configuration is fetched once, so the count and the entries come from the same one.
    auto config = Config::current();
    json writers = json::array();
    // Numbers shown to the page start at 1: the writer at index 0 gets number 1.
    for (int i = 0; i < config->writers.count; ++i)
        writers.push_back({{"number", i + 1},
                           {"name", config->writers[i].name.str()},
                           {"media", config->writers[i].media.str()}});
    return writers;
}

json sessionJson(BrowserSession& browser) {
    // An upload holds the lock while it streams; the list does not wait for it.
    std::unique_lock<std::mutex> guard(browser.spoolLock, std::try_to_lock);
    // Without the lock the spool may not be touched, so this answer has neither "files" nor
    // "sizeKB".
    if (!guard.owns_lock())
        return {{"busy", true}};
    if (!browser.spool)
        return {{"files", 0}, {"sizeKB", 0}};
    return {{"files", browser.spool->fileCount()}, {"sizeKB", browser.spool->sizeInKBytes()}};
}

// "image" tells the page whether there is something to download: the job has ended well and names
// an image file. image() tests the same again and also wants the kind "image".
json recordJson(const JobRecord::View& view) {
    return {{"id", view.id},
            {"kind", view.kind},
            {"stage", view.stage},
            {"rank", view.rank},
            {"writer", view.writer},
            {"percent", view.percent},
            {"speed", view.speed},
            {"fifo", view.fifo},
            {"copy", view.copy},
            {"messages", view.messages},
            {"finished", view.finished},
            {"ok", view.ok},
            {"result", view.result},
            {"started", static_cast<long long>(view.started)},
            {"ended", static_cast<long long>(view.ended)},
            {"cancelRequested", view.cancelRequested},
            {"image", view.finished && view.ok && !view.imageFile.empty()}};
}

// The record of job `id` when it is the user's own; another user's job is
// answered as one that does not exist.
std::shared_ptr<JobRecord> ownRecord(const BrowserSession& browser, long long id) {
    // The range is tested before the narrowing cast. Otherwise 4294967297 would typically become 1
    // and find a different job. An id of 0, which callers pass for a missing one, ends in the 404
    // too.
    std::shared_ptr<JobRecord> record =
        id > 0 && id <= INT32_MAX ? JobRecords::find(static_cast<int>(id)) : nullptr;
    if (!record || record->user() != browser.user)
        throw Refusal{404, "no such job"};
    return record;
}

// The caller holds spoolLock. The atomic increment gives browsers that open sessions at the same
// moment different numbers, the first being "web1".
void openSpool(BrowserSession& browser, const std::string& peer) {
    browser.spool =
        JobService::openSession(browser.user, peer, "web" + std::to_string(++spoolNumber));
}

HTTPResponse login(Socket& socket, HTTPRequest& request) {
    const json body = readJson(socket, request);
    const std::string user = field<std::string>(body, "user", "");
    std::string password = field<std::string>(body, "password", "");
    const std::string peer = socket.getPeerName().str();
    // Guessing is slowed as for protocol logins, by the failures of this peer.
    ConnectionLimits::waitAfterFailedLogin(loginFailures.failuresOf(peer) + 1);
    bool nameUsable =
        !user.empty() && user.size() <= kMaxUserName && user.find('/') == std::string::npos;
    // Control characters make the name unusable. The loop variable is unsigned so that bytes from
    // 0x80 up, as in UTF-8 names, pass; as negative chars they would fail the comparison with
    // 0x20.
    for (unsigned char c : user)
        nameUsable = nameUsable && c >= 0x20 && c != 0x7F;
    try {
        // Thrown inside the try, so an unusable name takes the same path as a failed verification:
        // it is logged, goes through loginFailures and is answered with 403.
        if (!nameUsable)
            throw new Exception("Unknown user.");
        AccountLogin::verify(user, password);
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        // explicit_bzero is used because the compiler may drop a plain memset on a string that is
        // not read again. The success path does the same.
        explicit_bzero(password.data(), password.size());
        // The count() call in the arguments is the only use of loginFailures on this path, so
        // removing the log line would remove that as well.
        Log::instance().logf(2, "job page login failed for <%s> from %s (%d from this address)",
                             user.c_str(), peer.c_str(), loginFailures.count(peer));
        return failure(403, owned->message.str());
    }
    explicit_bzero(password.data(), password.size());
    loginFailures.forget(peer);
    std::shared_ptr<BrowserSession> browser = BrowserSessions::instance().create(user);
    Log::instance().logf(3, "job page login of <%s> from %s", user.c_str(), peer.c_str());
    HTTPResponse response =
        jsonAnswer(200, {{"ok", true}, {"user", user}, {"csrf", browser->csrfToken}});
    response.extraLines += BrowserSessions::cookieLine(browser->id, socket.encrypted());
    return response;
}

HTTPResponse upload(Socket& socket, HTTPRequest& request, BrowserSession& browser) {
    bool found = false;
    std::string path = JobPages::queryValue(request.uri, "path", found);
    // A "%00" in the query decodes to a NUL byte. checkFileName() gets a C string and would see
    // only the part before it, while putFileStart() gets the whole string.
    if (!found || path.empty() || path.find('\0') != std::string::npos)
        throw Refusal{400, "error in command"};
    bool timeGiven = false;
    const std::string timeText = JobPages::queryValue(request.uri, "mtime", timeGiven);
    // Without "mtime" the file gets the current time; text that is not a number gives 0.
    const long long modificationTime = timeGiven ? atoll(timeText.c_str()) : time(nullptr);
    if (request.contentBytes < 0)
        throw Refusal{411, "error in command"};
    const long long bytes = request.contentBytes;
    NameRules::checkFileName(path.c_str());
    Session::checkAnnouncedSize(bytes);

    // Held until the file is complete, so uploads of one browser run one after another, and "new"
    // and "start" wait for them. The checks above need no spool and come before the lock.
    std::lock_guard<std::mutex> guard(browser.spoolLock);
    if (!browser.spool)
        openSpool(browser, socket.getPeerName().str());
    Session& session = *browser.spool;
    // The limit holds before the file is made and before any byte is read.
    session.checkSizeLimit(bytes);
    session.putFileStart(path);
    InputStream& in = bodyStream(socket);
    // An upload gets a limit on stalling instead of the fixed deadline of readJson(), so a large
    // file may take long as long as data keeps coming.
    in.setStallLimit(std::chrono::milliseconds(ConnectionLimits::transferStallMilliseconds()));
    long long consumed = 0;
    session.putFileContinue(&in, bytes, consumed);
    session.putFileEnd(0644, modificationTime);
    return jsonAnswer(
        200, {{"ok", true}, {"files", session.fileCount()}, {"sizeKB", session.sizeInKBytes()}});
}

// Turns the JSON body of a start request into job options. Missing fields mean Rock Ridge and
// Joliet on, one copy, no verifying and a closed disc. A bad value throws an Exception, which
// answer() reports with status 400.
Options optionsFrom(const json& body) {
    auto config = Config::current();
    Options options;
    options.volumeID = field<std::string>(body, "volumeID", "").substr(0, kMaxVolumeID);
    options.rockRidge = field<bool>(body, "rockRidge", true) ? 1 : 0;
    options.joliet = field<bool>(body, "joliet", true) ? 1 : 0;
    const int copies = field<int>(body, "copies", 1);
    if (copies < 1 || copies > config->maxCopies)
        throw new Exception("missing or invalid argument");
    options.copies = copies;
    options.writer = field<std::string>(body, "writer", "");
    const std::string medium = field<std::string>(body, "medium", "");
    // An empty medium is accepted and means that the request names none.
    bool known = medium.empty();
    for (const char* name : kMedia)
        known = known || medium == name;
    if (!known)
        throw new Exception("%s%s", "setMedium [CD-R | CD-RW",
                            " | DVD-RW | DVD-R | DVD+RW | DVD+R]");
    options.medium = medium;
    if (field<bool>(body, "verify", false)) {
        // Asking for verification when the configuration does not offer it is refused, not
        // silently ignored. "me" tells the page beforehand by the same test.
        if (config->active().verify() <= 0)
            throw new Exception("not supported");
        options.verify = 1;
    }
    // The page asks the opposite question: multisession true leaves closeCD at 0.
    options.closeCD = field<bool>(body, "multisession", false) ? 0 : 1;
    options.burnOffline = field<bool>(body, "offline", false) ? 1 : 0;
    return options;
}

HTTPResponse start(Socket& socket, HTTPRequest& request, BrowserSession& browser) {
    const json body = readJson(socket, request);
    JobRequest job;
    job.kind =
        field<bool>(body, "image", false) ? JobRequest::Kind::kImage : JobRequest::Kind::kBurn;
    job.options = optionsFrom(body);
    job.user = browser.user;
    job.peerAddress = socket.getPeerName().str();
    // Taken after the body has been read and checked, so a slow client does not hold up the spool.
    // It is kept until the return, so no upload can find the spool empty between the move and a
    // refused start giving it back.
    std::lock_guard<std::mutex> guard(browser.spoolLock);
    if (!browser.spool)
        throw new Exception("no open session");
    // The session is the job's from here on; the next upload opens a new one.
    // A refused start gives it back, so the uploads are not lost.
    job.session = std::move(browser.spool);
    try {
        std::shared_ptr<JobRecord> record = JobService::start(job);
        return jsonAnswer(200, {{"ok", true}, {"id", record->id()}});
    } catch (Exception*) {
        browser.spool = std::move(job.session);
        // Passes the same pointer on; it is answer() that deletes it.
        throw;
    }
}

HTTPResponse jobs(BrowserSession& browser) {
    json list = json::array();
    for (const auto& record : JobRecords::of(browser.user))
        list.push_back(recordJson(record->view()));
    return jsonAnswer(200, {{"ok", true}, {"jobs", list}, {"session", sessionJson(browser)}});
}

HTTPResponse image(HTTPRequest& request, BrowserSession& browser) {
    bool found = false;
    const std::string id = JobPages::queryValue(request.uri, "id", found);
    // A missing or unreadable id becomes 0 and ends as "no such job". The view is taken once, so
    // the tests and the file name below refer to the same state.
    const JobRecord::View view = ownRecord(browser, atoll(id.c_str()))->view();
    if (view.kind != "image" || !view.finished || !view.ok || view.imageFile.empty())
        throw Refusal{404, "no such job"};
    HTTPResponse response;
    response.setFile(view.imageFile, 0);
    response.typeLine = "Content-Type: application/octet-stream\r\n";
    // Job 7 is offered for saving as "job7.iso".
    response.extraLines = "Content-Disposition: attachment; filename=\"job" +
                          std::to_string(view.id) + ".iso\"\r\nCache-Control: no-store\r\n";
    return response;
}

HTTPResponse dispatch(Socket& socket, HTTPRequest& request) {
    const std::string name = endpoint(request.uri);
    const bool post = isPost(request);
    if (name == "login" && post) {
        auto config = Config::current();
        // Tested before login() reads the body, so a refused transport is answered without the
        // password being parsed.
        if (!PasswordTransport::allowed(socket, *config))
            return PasswordTransport::refusal(socket, request, *config);
        return login(socket, request);
    }
    // From here on a valid session is required, and for a POST its token too. The shared pointer
    // keeps the browser's object alive to the end of the request, even when logout removes it.
    std::shared_ptr<BrowserSession> browser = browserOf(request);
    if (name == "me" && !post)
        return jsonAnswer(200, {{"ok", true},
                                {"user", browser->user},
                                {"csrf", browser->csrfToken},
                                {"writers", writersJson()},
                                {"maxCopies", Config::current()->maxCopies},
                                {"verify", Config::current()->active().verify() > 0}});
    if (name == "jobs" && !post)
        return jobs(*browser);
    if (name == "image" && !post)
        return image(request, *browser);
    // The remaining requests change something and are accepted only as POST.
    if (!post)
        throw Refusal{404, "unknown request"};
    if (name == "logout") {
        BrowserSessions::instance().remove(browser->id);
        HTTPResponse response = jsonAnswer(200, {{"ok", true}});
        // The cookie line with an empty id takes the place of the one set at login.
        response.extraLines += BrowserSessions::cookieLine("", socket.encrypted());
        return response;
    }
    if (name == "upload")
        return upload(socket, request, *browser);
    if (name == "new") {
        // Waits for a running upload, so the spool is not discarded while a file is being written
        // into it.
        std::lock_guard<std::mutex> guard(browser->spoolLock);
        browser->discardSpool();
        openSpool(*browser, socket.getPeerName().str());
        return jsonAnswer(200, {{"ok", true}, {"files", 0}, {"sizeKB", 0}});
    }
    if (name == "start")
        return start(socket, request, *browser);
    if (name == "cancel") {
        const json body = readJson(socket, request);
        // Without an "id" the fallback 0 leads to the 404 of ownRecord().
        ownRecord(*browser, field<long long>(body, "id", 0))->requestCancel();
        return jsonAnswer(200, {{"ok", true}});
    }
    throw Refusal{404, "unknown request"};
}

}  // namespace

void JobPages::answer(Socket& socket, HTTPRequest& request, PrintWriter& writer) {
    HTTPResponse response;
    // Nothing is sent inside the try, so a failure at any step still replaces the whole answer.
    // Refusals are thrown by value and carry their status; Exceptions are thrown as pointers, are
    // deleted here and become 400.
    try {
        response = dispatch(socket, request);
    } catch (const Refusal& refusal) {
        response = failure(refusal.status, refusal.message);
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(3, "job page %s: %s", request.uri.c_str(), owned->message.cstr());
        response = failure(400, owned->message.str());
    }
    send(socket, request, writer, std::move(response));
}

// Decodes "%2F" to "/" and leaves "+" as it is. On a malformed escape it returns false, with
// `decoded` holding only the part before it.
bool JobPages::percentDecode(const std::string& text, std::string& decoded) {
    decoded.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Both digits must lie within the text: "%41" passes with i = 0 and size 3, "%4" does not.
        // The digit test also keeps std::stoi from throwing.
        if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// The first parameter of that name decides, even if a later one is better formed. Names are
// compared undecoded. `found` separates an empty value ("path=") from a missing one; a name
// without "=" or with a bad escape counts as missing.
std::string JobPages::queryValue(const std::string& uri, const std::string& name, bool& found) {
    found = false;
    const size_t query = uri.find('?');
    if (query == std::string::npos)
        return "";
    size_t at = query + 1;
    // For "x?a=1&b=2" the pairs are "a=1" and "b=2". After the last one `at` is one past the size,
    // which ends the loop.
    while (at <= uri.size()) {
        size_t end = uri.find('&', at);
        if (end == std::string::npos)
            end = uri.size();
        const std::string pair = uri.substr(at, end - at);
        const size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name) {
            std::string value;
            if (equals == std::string::npos || !percentDecode(pair.substr(equals + 1), value))
                return "";
            found = true;
            return value;
        }
        at = end + 1;
    }
    return "";
}
