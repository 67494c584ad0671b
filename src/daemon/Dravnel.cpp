#include "daemon/Dravnel.h"

#include <cxxabi.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/SSLSocket.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "foundation/SocketReader.h"
#include "foundation/ThreadPool.h"
#include "foundation/TlsTunnel.h"
#include "foundation/Version.h"
#include "protocol/Connection.h"
#include "recording/ServerElite.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/RequestTokenizer.h"
#include "web/TlsCertificate.h"

std::atomic<long> Dravnel::firstBytesWaitMs{kFirstBytesWait.count()};
std::mutex Dravnel::factoryLock;
Dravnel::SessionFactory Dravnel::sessionFactory;
std::atomic<int> Dravnel::maxConnectionThreads{kMaxConnectionThreads};
std::atomic<int> Dravnel::connectionThreads{0};

void Dravnel::setMaxConnectionThreads(int maximum) {
    maxConnectionThreads = maximum;
}

int Dravnel::liveConnectionThreads() {
    return connectionThreads.load();
}

void Dravnel::setFirstBytesWait(std::chrono::milliseconds wait) {
    firstBytesWaitMs = static_cast<long>(wait.count());
}

Dravnel::Dravnel(std::unique_ptr<Socket> socket) : socket(std::move(socket)) {
    ++connectionThreads;
}

Dravnel::~Dravnel() {
    // The connection closes (and drains) before the thread stops counting.
    socket.reset();
    --connectionThreads;
}

void Dravnel::refuse(Socket& connection) {
    // Answered without a thread and without waiting: a peer that already
    // sent an HTTP request gets 503, any other "ERR".
    char start[8] = {};
    const ssize_t peeked =
        ::recv(connection.getFd(), start, sizeof start - 1, MSG_PEEK | MSG_DONTWAIT);
    const bool http =
        peeked > 0 && (strncasecmp(start, "GET", 3) == 0 || strncasecmp(start, "HEAD", 4) == 0 ||
                       strncasecmp(start, "POST", 4) == 0);
    const char* answer = http ? "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\n"
                                "Content-Length: 0\r\n\r\n"
                              : "ERR too many connections\n";
    // What the peer sent is read, so the close does not reset the connection.
    char discard[4096];
    while (::recv(connection.getFd(), discard, sizeof discard, MSG_DONTWAIT) > 0) {
    }
    connection.write(answer, static_cast<int>(strlen(answer)));
    connection.setCloseWait(std::chrono::milliseconds(0));
}

void Dravnel::serveForever(ServerSocket& listener) {
    Log& log = Log::instance();
    ThreadPool threads(kIdleConnectionThreads);
    for (int number = 1;; ++number) {
        log.log(5, "waiting for request...");
        std::unique_ptr<Socket> accepted;
        try {
            accepted = listener.accept();
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            log.log(1, owned->message.cstr());
            // Out of descriptors, for example: give the connections a moment
            // to end instead of spinning on the same failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            --number;
            continue;
        }
        log.logf(4, "Connection %d accepted", number);
        const int maximum = maxConnectionThreads.load();
        if (connectionThreads.load() >= maximum) {
            log.logf(1, "connection refused: %d connection threads (the maximum) are running",
                     maximum);
            refuse(*accepted);
            continue;
        }
        auto* thread = new Dravnel(std::move(accepted));
        if (int error = threads.start(thread)) {
            log.logf(1, "cannot start a connection thread: %s", strerror(error));
            delete thread;
        }
    }
}

void Dravnel::run() {
    try {
        const auto wait = std::chrono::milliseconds(firstBytesWaitMs.load());
        firstLineDeadline = std::chrono::steady_clock::now() + wait;
        if (!socket->getReader()->waitReadable(static_cast<int>(wait.count())))
            runSession(*socket);
        else
            classify();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        Log::instance().logf(1, "Exception: %s", owned->message.cstr());
    } catch (const char* text) {
        Log::instance().logf(1, "Catched: %s", text);
    } catch (abi::__forced_unwind&) {
        // The thread is being ended (a fatal signal's pthread_exit): let it.
        throw;
    } catch (const std::exception& e) {
        // A library failure (out of memory, a system error) ends this
        // connection only; the daemon goes on serving the others.
        Log::instance().logf(1, "Exception: %s", e.what());
    } catch (...) {
        Log::instance().log(1, "Exception: unknown");
    }
    Log::instance().debug("threads", "terminated");
}

bool Dravnel::firstLineLate() {
    if (!socket->getReader()->deadlinePassed())
        return false;
    Log::instance().logf(3, "%s: first line not complete within %ld ms",
                         socket->getPeerName().cstr(), firstBytesWaitMs.load());
    return true;
}

bool Dravnel::skipRestOfFirstLine() {
    SocketReader& reader = *socket->getReader();
    for (;;) {
        int c = reader.read();
        if (c == '\n')
            return true;
        if (c < 0 && reader.deadlinePassed()) {
            firstLineLate();
            return false;
        }
        if (c == -1)
            return false;
    }
}

void Dravnel::classify() {
    SocketReader& reader = *socket->getReader();
    // The whole first line must arrive within the first-bytes wait.
    reader.setDeadline(firstLineDeadline);
    if (startsWithTlsHandshake()) {
        serveHttpOverTls();
        return;
    }
    RequestTokenizer tokenizer(reader);
    int first = tokenizer.next();
    if (firstLineLate())
        return;
    // A peer that connects and leaves without a word (a port probe, a
    // monitoring check) is no error worth a level-1 line.
    if (first == RequestTokenizer::kEndOfInput) {
        Log::instance().log(5, "connection closed before a request");
        return;
    }
    if (first != RequestTokenizer::kWord)
        throw new Exception("method expected");
    const std::string word = tokenizer.getToken();
    if (HTTPRequest::isHttpMethod(word)) {
        // The request's own bound takes over from the first-bytes wait: the
        // rest of its request line and its headers have kHeaderTime.
        reader.setDeadline(std::nullopt);
        HTTPServer::run(*socket, tokenizer, word);
        return;
    }
    const bool plain = strcasecmp(word.c_str(), "DVLP") == 0;
    const bool tls = strcasecmp(word.c_str(), "DVLPS") == 0;
    if (!plain && !tls) {
        answerNotImplemented(word);
        return;
    }
    // The rest of the keyword's line is skipped; whatever the peer sent
    // after it goes to the protocol (or to TLS) before anything else.
    if (tokenizer.getType() == RequestTokenizer::kWord && !skipRestOfFirstLine())
        return;
    reader.setDeadline(std::nullopt);
    const std::string readAhead = reader.takeBuffered();
    if (plain) {
        socket->getInputStream()->unread(readAhead);
        runSession(*socket);
    } else {
        switchToTls(readAhead);
    }
}

bool Dravnel::startsWithTlsHandshake() {
    SocketReader& reader = *socket->getReader();
    reader.mark(1);
    const int first = reader.read();
    reader.reset();
    return first == kTlsHandshakeRecord;
}

void Dravnel::serveHttpOverTls() {
    SocketReader& reader = *socket->getReader();
    reader.setDeadline(std::nullopt);
    std::shared_ptr<const Config> snapshot = Config::current();
    if (!snapshot->active().SSL()) {
        Log::instance().logf(3, "%s: HTTPS refused, SSL is off", socket->getPeerName().cstr());
        return;
    }
    bool besideConfiguration = false;
    const std::string certificate = TlsCertificate::file(*snapshot, besideConfiguration);
    const auto wait = std::chrono::milliseconds(firstBytesWaitMs.load());
    // The handshake and then the request's first line each get the
    // first-bytes wait; the rest of the request has the request's own bounds.
    TlsTunnel tunnel(*socket, certificate.c_str(), reader.takeBuffered(), wait);
    Socket& inner = tunnel.inner();
    SocketReader& innerReader = *inner.getReader();
    innerReader.setDeadline(std::chrono::steady_clock::now() + wait);
    RequestTokenizer tokenizer(innerReader);
    const int first = tokenizer.next();
    if (innerReader.deadlinePassed()) {
        Log::instance().logf(3, "%s: first HTTPS line not complete within %ld ms",
                             inner.getPeerName().cstr(), firstBytesWaitMs.load());
        return;
    }
    if (first == RequestTokenizer::kEndOfInput)
        return;
    if (first != RequestTokenizer::kWord)
        throw new Exception("method expected");
    innerReader.setDeadline(std::nullopt);
    const std::string word = tokenizer.getToken();
    // Anything but an HTTP method is answered 501 by the HTTP server.
    HTTPServer::run(inner, tokenizer, word);
}

void Dravnel::switchToTls(const std::string& readAhead) {
    std::shared_ptr<const Config> snapshot = Config::current();
    const Config& config = *snapshot;
    if (!config.active().SSL()) {
        writePlain("SSL: not available\n");
        socket->getInputStream()->unread(readAhead);
        runSession(*socket);
        return;
    }
    // The handshake gets as long as a silent peer is waited for.
    const auto handshakeWait = std::chrono::milliseconds(firstBytesWaitMs.load());
    Log& log = Log::instance();
    log.log(3, "Switching to SSL...");
    // A certificate the administrator put beside the configuration is used
    // as it is; otherwise the daemon's own.
    bool besideConfiguration = false;
    const std::string certificate = TlsCertificate::file(config, besideConfiguration);
    if (besideConfiguration) {
        writePlain("SSL: JRE\n");
        SSLSocket tls(*socket, certificate.c_str(), readAhead, handshakeWait);
        log.log(3, "JRE SSL_accept OK");
        runSession(tls);
    } else {
        writePlain("SSL: internal\n");
        SSLSocket tls(*socket, certificate.c_str(), readAhead, handshakeWait);
        log.log(3, "SSL_accept OK");
        runSession(tls);
    }
}

void Dravnel::runSession(Socket& connection) {
    SessionFactory factory;
    {
        std::lock_guard<std::mutex> guard(factoryLock);
        factory = sessionFactory;
    }
    if (factory) {
        std::unique_ptr<Connection> server = factory(&connection);
        server->run();
        return;
    }
    Connection server(&connection, std::make_shared<ServerElite>());
    server.run();
}

void Dravnel::setSessionFactory(SessionFactory factory) {
    std::lock_guard<std::mutex> guard(factoryLock);
    sessionFactory = std::move(factory);
}

void Dravnel::writePlain(const char* text) {
    socket->write(text, static_cast<int>(strlen(text)));
}

void Dravnel::answerNotImplemented(const std::string& method) {
    const std::string status = "Not Implemented";
    const std::string body = "<html>\n<head><title>" + status +
                             "</title></head>\n<body><h1>Error 501: " + status +
                             "</h1></body>\n</html>\n";
    const std::string header =
        "HTTP/1.0 501 " + status + "\r\nServer: " + version::kName + "/" + version::kNumber +
        "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nContent-Type: text/html\r\n\r\n";
    PrintWriter writer(socket->getFd());
    writer.print(header.c_str());
    writer.print(body.c_str());

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    Log::instance().logf(1, "%s - - [%s] \"%s  \" 501 %zu", socket->getPeerName().cstr(), stamp,
                         method.c_str(), body.size());
}
