/*
 * Reads requests off one connection, picks a handler for each by method and path, and writes the
 * answer and its access line. Control runs from run, which loops over a kept connection, through
 * answerOne, which chooses between job pages, files and pages, editor forms and scripts, to serve,
 * which maps a path to a file or a built page. The count request.keepAliveLeft carries the
 * decision to keep the connection: answerOne sets it, the header announces it and the loop goes by
 * it. Failures travel as thrown Exception pointers, which the catching code owns and deletes.
 * Connections share the keep-alive limits, the wrong-password counts and the published
 * configuration.
 */
#include "web/HTTPServer.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/Process.h"
#include "foundation/Socket.h"
#include "foundation/SocketReader.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/LiveSessions.h"
#include "protocol/TimeText.h"
#include "web/ClientArguments.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Metrics.h"
#include "web/PasswordTransport.h"
#include "web/PeerFailures.h"
#include "web/JobPages.h"
#include "web/ProductInfo.h"
#include "web/RequestTokenizer.h"
#include "web/Status.h"

namespace {

// Wrong administrator passwords per peer address.
PeerFailures editorFailures;

// Atomic because setKeepAliveLimits may store a new value while connections are reading it; run
// loads it afresh for each request.
std::atomic<int> keepAliveRequestsLimit{HTTPServer::kKeepAliveRequests};
// Held in milliseconds, so the default is 5000 and a bound shorter than a second can be set.
std::atomic<long> keepAliveIdleMs{HTTPServer::kKeepAliveSeconds * 1000L};

int idleSeconds(long milliseconds);

// Makes the answer keep the connection when the request may.
void keepOpenFor(const HTTPRequest& request, HTTPResponse& response) {
    // Without requests left the response stays as constructed, an HTTP/1.0 answer that closes the
    // connection.
    if (request.keepAliveLeft > 0)
        response.keepAlive(idleSeconds(keepAliveIdleMs.load()), request.keepAliveLeft);
}

bool exists(const std::string& path) {
    struct stat status;
    // Directories count as existing too, and whatever makes stat fail, such as a directory that
    // may not be searched, reads as missing.
    return stat(path.c_str(), &status) == 0;
}

// Directory and request path joined, trailing "/" removed (a lone "/" stays).
std::string pathIn(const std::string& root, const std::string& path) {
    std::string joined = root + path;
    // "/web" and "/docs/" give "/web/docs". Callers that care about the trailing slash must test
    // the request path, since it is gone from the result.
    while (joined.size() > 1 && joined.back() == '/')
        joined.pop_back();
    return joined;
}

// Seconds a kept connection waits for its next request, as the answer
// announces them.
int idleSeconds(long milliseconds) {
    // Rounds up, so the announced time is not shorter than the real one: 1500 ms gives 2, 5000 ms
    // gives 5, and 0 ms is lifted to 1.
    return static_cast<int>(std::max(1L, (milliseconds + 999) / 1000));
}

// The order matters: the keep-alive lines must be set before the header goes out, and the access
// line needs the bytesSent that send has counted. The response is taken by value because it owns a
// file descriptor and can only be moved.
void answer(Socket& socket, HTTPRequest& request, PrintWriter& writer, HTTPResponse response) {
    keepOpenFor(request, response);
    response.send(writer);
    accessLog(socket, request, response);
}

// The next byte of a request body (0 to 255), or -1 at its end. The reader
// gives the byte 0xFF back as -1 too; whether one was read tells them apart.
int nextBodyByte(SocketReader& reader) {
    reader.mark(1);
    const int c = reader.read();
    // The reset steps back over the byte and its result tells whether there was one, so the second
    // read is what really consumes it. The mask then turns a byte returned as -1 into 255.
    if (reader.reset() != 1)
        return -1;
    reader.read();
    return c & 0xFF;
}

std::string scriptDirectory() {
    const char* base = getenv("CGIDIR");
    // A CGIDIR that is set but empty counts as unset.
    return base && *base ? base : HTTPServer::kScriptBase;
}

}  // namespace

void HTTPServer::setKeepAliveLimits(int requests, std::chrono::milliseconds idle) {
    keepAliveRequestsLimit.store(requests);
    keepAliveIdleMs.store(static_cast<long>(idle.count()));
}

void HTTPServer::run(Socket& socket, RequestTokenizer& tokenizer, const std::string& method) {
    std::string word = method;
    RequestTokenizer* current = &tokenizer;
    std::optional<RequestTokenizer> next;
    // With a limit of 100 the first request is told 99 are left and the hundredth 0, so the
    // hundredth answer closes the connection.
    for (int served = 1;; ++served) {
        if (!answerOne(socket, *current, word, keepAliveRequestsLimit.load() - served))
            return;
        // The next request of a kept connection must begin within the idle
        // time, and then arrive as fast as a first one.
        SocketReader& reader = *socket.getReader();
        // A peer that stays idle is the normal end of a kept connection, so it returns quietly
        // instead of throwing.
        if (!reader.waitReadable(static_cast<int>(keepAliveIdleMs.load())))
            return;
        next.emplace(reader);
        // The deadline is a fixed point in time for the new request, so bytes that trickle in do
        // not extend it.
        next->setDeadline(std::chrono::steady_clock::now() + HTTPRequest::headerTime());
        const int first = next->next();
        if (first == RequestTokenizer::kEndOfInput)
            return;
        if (first != RequestTokenizer::kWord)
            throw new Exception("method expected");
        // The word is copied out and current points into next, so next has to live outside the
        // loop body.
        word = next->getToken();
        current = &*next;
    }
}

bool HTTPServer::answerOne(Socket& socket, RequestTokenizer& tokenizer, const std::string& method,
                           int requestsLeft) {
    Log& log = Log::instance();
    log.logf(6, "HTTPServer::run() start %d", socket.getFd());
    PrintWriter writer(socket.getFd());
    HTTPRequest request(tokenizer, method);
    if (!HTTPRequest::isHttpMethod(request.method)) {
        answer(socket, request, writer, HTTPResponse::notImplemented());
        log.log(6, "HTTPServer::run() end");
        return false;
    }
    const std::string& peer = socket.getPeerName().str();
    log.logf(6, "%s <%s> <%s> <%s>", peer.c_str(), request.method.c_str(), request.uri.c_str(),
             request.protocol.c_str());
    // Files and pages keep an HTTP/1.1 connection that asks for it, within
    // the bounds; a request with a body (forms, scripts) closes it.
    const bool plainRequest = strcasecmp(request.method.c_str(), "POST") != 0;
    // A declared body rules out keeping the connection, because the file and page path does not
    // read it and its bytes would be taken for the next request.
    if (plainRequest && requestsLeft > 0 && request.contentLength == 0 && request.wantsKeepAlive())
        request.keepAliveLeft = requestsLeft;
    // Tested before any handler is chosen, so all the branches below can join the path to a
    // directory.
    if (request.uri.find("..") != std::string::npos || !request.uri.starts_with("/")) {
        answer(socket, request, writer, HTTPResponse::notFound());
    } else if (request.uri.starts_with(JobPages::kApiPrefix)) {
        // Cleared before the call, so that answerOne reports the connection as closing after a job
        // page.
        request.keepAliveLeft = 0;
        JobPages::answer(socket, request, writer);
    } else if (plainRequest) {
        if (request.uri.ends_with(".html"))
            applyStartPageRules(request.uri, Config::current()->active().httpDir().str());
        // In serve, opening the file and building the page come before the first write, so when
        // they throw, the 404 is the first thing the peer receives.
        try {
            serve(socket, request, writer, false, false);
            log.log(6, "HTTPServer::run() OK");
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            answer(socket, request, writer, HTTPResponse::notFound());
        }
    } else if (request.uri.starts_with("/config/") ||
               request.uri.find("/support.html") != std::string::npos) {
        auto config = Config::current();
        // Checked before the form body is read; a refused form is answered without its password
        // being looked at.
        if (PasswordTransport::allowed(socket, *config))
            runEditorPost(socket, request, writer);
        else
            answer(socket, request, writer, PasswordTransport::refusal(socket, request, *config));
    } else if (request.uri.starts_with("/cgi-bin/")) {
        runScript(socket, request, writer);
    } else {
        answer(socket, request, writer, HTTPResponse::notImplemented());
    }
    log.log(6, "HTTPServer::run() end");
    return request.keepAliveLeft > 0;
}

void HTTPServer::applyStartPageRules(std::string& path, const std::string& httpDir) {
    bool matched = false;
    if (path == "/Skivara/4netscape.html") {
        if (!exists(httpDir + "/Skivara/4netscape/swing.jar"))
            path = "/Skivara/4netscape/swing.html";
        // Stays set even when the path was just changed to swing.html, so the check below can
        // still replace that path with info.html.
        matched = true;
    }
    if (matched || path.ends_with("/4MJR.html") || path.ends_with("/4pluginIE.html") ||
        path.ends_with("/4pluginRSA.html")) {
        const std::string dir = httpDir + "/Skivara/4pluginRSA/";
        bool present = false;
        if (exists(dir + "Skivara.jar")) {
            const std::string marker = dir + "version-2.6.7";
            present = exists(marker);
            // The plain marker is tried first, then version-2.6.7a to version-2.6.7z, stopping at
            // the first that exists. Without Skivara.jar no marker is looked for and the info page
            // is shown.
            for (char letter = 'a'; !present && letter <= 'z'; ++letter)
                present = exists(marker + letter);
        }
        if (!present)
            path = "/Skivara/4pluginRSA/info.html";
    }
}

void HTTPServer::serve(Socket& socket, HTTPRequest& request, PrintWriter& writer, bool accepted,
                       bool supportPage, const Config* editor) {
    Log& log = Log::instance();
    std::string path = request.uri;
    int refresh = 0;
    if (path.starts_with("/status.html?interval=")) {
        // Digits only; the number stops at anything else and stays bounded.
        for (size_t i = path.find('=') + 1; i < path.size() && isdigit(path[i]) && refresh < 100000;
             ++i)
            refresh = refresh * 10 + (path[i] - '0');
        path = "/status.html";
    }
    if (path == "/metrics") {
        HTTPResponse response;
        response.setBody(Metrics::exposition(*Config::current()), Metrics::kContentType);
        if (strcasecmp(request.method.c_str(), "HEAD") == 0)
            response.sendHeader(writer);
        else
            response.send(writer);
        accessLog(socket, request, response);
        return;
    }
    if (path == "/status.json") {
        HTTPResponse response;
        response.setBody(Status::instance().json(*Config::current()), "application/json");
        keepOpenFor(request, response);
        if (strcasecmp(request.method.c_str(), "HEAD") == 0)
            response.sendHeader(writer);
        else
            response.send(writer);
        accessLog(socket, request, response);
        return;
    }
    // Kept under the peer's name, the same key buildPage uses when it inserts arguments into a
    // .jnlp page.
    ClientArguments::instance().store(socket.getPeerName().str(), path);

    auto config = Config::current();
    const std::string httpDir = config->active().httpDir().str();
    std::string docRoot = httpDir;
    const std::string& host = request.host;
    // A host without an entry of its own under httpDir falls back to httpDir itself, as does a
    // request with no host.
    if (!host.empty() && host.find('/') == std::string::npos &&
        host.find("..") == std::string::npos && exists(httpDir + "/" + host))
        docRoot = httpDir + "/" + host;
    std::string filePath = pathIn(docRoot, path);

    // One look at the path answers both whether it is a directory and
    // whether it exists.
    struct stat found;
    bool present = stat(filePath.c_str(), &found) == 0;
    if (present && S_ISDIR(found.st_mode)) {
        // The redirect makes the browser resolve the page's relative links inside the directory
        // and not beside it.
        if (!path.ends_with("/")) {
            answer(socket, request, writer, HTTPResponse::redirect(path + "/"));
            return;
        }
        if (exists(filePath + "/index.html")) {
            // path and filePath must move together; path still has its slash here, while pathIn
            // removed the one of filePath.
            path += "index.html";
            filePath += "/index.html";
        } else if (exists(filePath + "/toc.html")) {
            path += "toc.html";
            filePath += "/toc.html";
        } else {
            // Neither: the path names the index (the status page stands in
            // for a missing start page), the file the missing toc.html.
            path += "index.html";
            filePath += "/toc.html";
            present = false;
        }
    }
    // A missing file does not end the request: for "/" the status page takes over, and for other
    // pages loadLocalized may still find a language variant such as toc_de.html. If nothing is
    // found, the read throws and the caller answers 404.
    if (!present) {
        if (path == "/index.html") {
            path = "/status.html";
            filePath = pathIn(docRoot, path);
        } else if (path.starts_with("/Skivara/doc/")) {
            answer(socket, request, writer,
                   HTTPResponse::redirect(std::string(product::kProjectHome) + path));
            return;
        }
    }

    HTTPResponse response;
    // Only these three endings are treated as templates; other files go out byte for byte.
    if (!filePath.ends_with(".html") && !filePath.ends_with(".htm") &&
        !filePath.ends_with(".jnlp")) {
        response.setFile(filePath, request.ifModifiedSince);
        if (request.ifModifiedSince)
            log.debug("HTTPRequest2", "ifModifiedSince = %s",
                      timetext::dateTime(request.ifModifiedSince).c_str());
    } else {
        // The page is built for the path it is served under.
        const std::string asked = request.uri;
        // buildPage chooses its steps by request.uri, so "/" has to appear as "/index.html" or
        // "/status.html" while it runs. The asked path is put back on both ways out, for the
        // access line and for a caller that answers the failure.
        request.uri = path;
        std::string page;
        try {
            page = buildPage(socket, request, docRoot, filePath, refresh, accepted, supportPage,
                             editor);
        } catch (...) {
            request.uri = asked;
            throw;
        }
        request.uri = asked;
        response.setBody(
            page, filePath.ends_with(".jnlp") ? "application/x-java-jnlp-file" : "text/html");
    }
    keepOpenFor(request, response);
    if (strcasecmp(request.method.c_str(), "HEAD") == 0)
        response.sendHeader(writer);
    else
        response.send(writer);
    accessLog(socket, request, response);
}

void HTTPServer::runEditorPost(Socket& socket, HTTPRequest& request, PrintWriter& writer) {
    Log& log = Log::instance();
    log.logf(2, "POST %s", request.uri.c_str());
    // Refused before a byte of the body is read, so the buffer below cannot grow past 1048576
    // bytes.
    if (request.contentLength < 0 || request.contentLength > kMaxFormBytes) {
        answer(socket, request, writer, HTTPResponse::notImplemented());
        return;
    }
    // The body is read before the configuration lock is taken, within the
    // request's bound, so a peer that trickles it holds up no other form.
    std::string body;
    SocketReader& reader = *socket.getReader();
    reader.setDeadline(std::chrono::steady_clock::now() + HTTPRequest::headerTime());
    while (static_cast<int>(body.size()) < request.contentLength) {
        const int c = nextBodyByte(reader);
        // A body that ends early is not an error here; the form is processed with what arrived.
        if (c < 0)
            break;
        body += static_cast<char>(c);
    }
    // The reader belongs to the socket and outlives this form, so the deadline must not stay on
    // it.
    reader.setDeadline(std::nullopt);

    // Guessing is slowed as for protocol logins: a peer with three wrong
    // passwords behind it waits before each further form is checked. The
    // wait comes before the configuration lock, so no other form waits too.
    const std::string peer = socket.getPeerName().str();
    // The number passed is that of the attempt about to be made: three recorded failures give 4.
    ConnectionLimits::waitAfterFailedLogin(editorFailures.failuresOf(peer) + 1);

    const bool support = request.uri.find("/support.html") != std::string::npos;
    // Held until the method returns, page included, so forms run one at a time. The order is this
    // lock, then the reload hold, then errorLock; code taking them the other way round could
    // deadlock.
    std::lock_guard<std::mutex> configurationGuard(ConfigEditor::lock());
    const std::string form = ConfigEditor::decodeForm(body);
    std::unique_ptr<Config> working;
    bool accepted = false;
    {
        // No reload publishes between the copy and its publication.
        std::unique_lock<std::mutex> reloads = Config::holdReloads();
        working = Config::current()->copy();
        working->resetEditorValues();
        // A form that throws leaves accepted false but does not end the request: the page is still
        // built from working, which holds the messages for the editor.
        try {
            ConfigEditor::applyEditorForm(*working, form);
            accepted = true;
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            log.logf(5, "HTTPServer::run(): %s", owned->message.cstr());
        }
        const std::string& verdict =
            working->item(working->itemIndex("password")).editorMessage.str();
        // A form that failed for some reason other than these verdicts leaves the peer's count as
        // it was.
        if (verdict == ConfigEditor::kInvalidPassword)
            log.logf(2, "editor password wrong from %s (%d from this address)", peer.c_str(),
                     editorFailures.count(peer));
        else if (accepted || verdict == ConfigEditor::kDoNotMatch)
            editorFailures.forget(peer);
        if (accepted) {
            if (support) {
                // The support form saves nothing new: no reload, no notice.
                std::lock_guard<std::mutex> guard(working->errorLock);
                // Levels above 99 are errors and stay recorded; only a warning is cleared, and
                // before the copy below so that the published configuration has it cleared too.
                if (working->errorLevel <= 99) {
                    working->errorText = "";
                    working->errorHelp = "";
                    working->errorLevel = 0;
                }
            }
            // A second copy is published because working keeps its editor values and is still
            // changed afterwards for this peer's page.
            std::shared_ptr<Config> saved = working->copy();
            saved->resetEditorValues();
            Config::publish(saved);
        }
    }
    if (accepted) {
        // The typed password stays in the private copy for the page; the
        // reload works on the published configuration.
        if (!support)
            LiveSessions::reloadWhenIdle();
        working->item(working->itemIndex("password")).editorMessage = ConfigEditor::kAccepted;
    } else if (support) {
        request.uri = "/support.html";
    }
    try {
        // The page only borrows working, which therefore has to outlive this call.
        serve(socket, request, writer, accepted, support, working.get());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        log.logf(5, "HTTPServer::run(): %s", owned->message.cstr());
        answer(socket, request, writer, HTTPResponse::notFound());
    }
    // The editor values and messages of this form end with its copy.
    working.reset();
}

void HTTPServer::runScript(Socket& socket, HTTPRequest& request, PrintWriter& writer) {
    Log& log = Log::instance();
    log.logf(2, "POST2 %s", request.uri.c_str());
    // The request path starts with "/cgi-bin/", so scripts lie in the cgi-bin directory below the
    // base. The whole path is the file name, and anything but a regular file is refused.
    const std::string script = scriptDirectory() + request.uri;
    struct stat status;
    if (stat(script.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        answer(socket, request, writer, HTTPResponse::notImplemented());
        log.log(2, "POST2 end");
        return;
    }
    Process process(script.c_str());
    process.logCommandLine();
    process.start(nullptr, false);
    // The server supplies just the status line; what the script prints follows it directly, so the
    // script has to print its header lines and the empty line.
    std::string output = "HTTP/1.0 200 OK\n";
    output.reserve(4096);
    SocketReader& body = *socket.getReader();
    int passed = 0;
    for (int pass = 1;; ++pass) {
        log.debug("POST2", "i = %d %d", passed, pass);
        const bool bodyLeft = passed < request.contentLength && process.inputFd() >= 0;
        // poll skips a negative descriptor, so once the body is passed on only the script's output
        // is waited for.
        pollfd fds[2] = {{process.outputFd(), POLLIN, 0},
                         {bodyLeft ? process.inputFd() : -1, POLLOUT, 0}};
        // Silence of 60 seconds or a failed poll ends the loop, and the output gathered so far is
        // still sent.
        if (poll(fds, 2, kScriptSilence * 1000) <= 0)
            break;
        // A hang-up is read as well, since output may remain in the pipe; the read that returns
        // nothing ends the loop. Draining output on each pass keeps a script that prints before
        // reading its whole input from blocking on a full pipe.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char block[4096];
            ssize_t n = process.readOutput(block, sizeof block);
            log.debug("POST2", "n = %d", static_cast<int>(n));
            if (n <= 0)
                break;
            output.append(block, static_cast<size_t>(n));
            log.debug("POST2", "*");
        }
        if (bodyLeft && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // The peer must keep sending its body; one that stops is treated
            // as having sent all of it.
            const int c = body.waitReadable(kScriptSilence * 1000) ? nextBodyByte(body) : -1;
            const char byte = static_cast<char>(c);
            // An ended body and a script that no longer takes input both count as everything
            // passed, which closes the input below and gives the script its end of file.
            if (c < 0 || process.writeInput(&byte, 1) != 1)
                passed = request.contentLength;
            else
                ++passed;
            if (passed >= request.contentLength)
                process.closeInput();
        }
    }
    writer.write(output.data(), 0, static_cast<int>(output.size()));
    // The output went straight to the writer, so this response exists only for the access line,
    // which shows status 200 and 0 bytes.
    HTTPResponse logged;
    logged.bytesSent = 0;
    accessLog(socket, request, logged);
    log.log(2, "POST2 end");
}
