#include "daemon/Dravnel.h"

#include <cxxabi.h>
#include <strings.h>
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
#include "foundation/Version.h"
#include "recording/ServerElite.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/RequestTokenizer.h"

std::atomic<long> Dravnel::firstBytesWaitMs{kFirstBytesWait.count()};
std::mutex Dravnel::factoryLock;
Dravnel::SessionFactory Dravnel::sessionFactory;

void Dravnel::setFirstBytesWait(std::chrono::milliseconds wait) {
    firstBytesWaitMs = static_cast<long>(wait.count());
}

Dravnel::Dravnel(std::unique_ptr<Socket> socket) : socket(std::move(socket)) {}

Dravnel::~Dravnel() = default;

void Dravnel::serveForever(ServerSocket& listener) {
    Log& log = Log::instance();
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
        auto* thread = new Dravnel(std::move(accepted));
        if (int error = thread->start()) {
            log.logf(1, "cannot start a connection thread: %s", strerror(error));
            delete thread;
        }
    }
}

void Dravnel::run() {
    try {
        if (!socket->getReader()->waitReadable(static_cast<int>(firstBytesWaitMs.load())))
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

void Dravnel::classify() {
    RequestTokenizer tokenizer(*socket->getReader());
    int first = tokenizer.next();
    // A peer that connects and leaves without a word (a port probe, a
    // monitoring check) is no error worth a level-1 line.
    if (first == RequestTokenizer::kEndOfInput) {
        Log::instance().log(5, "connection closed before a request");
        return;
    }
    if (first != RequestTokenizer::kWord)
        throw new Exception("method expected");
    const std::string word = tokenizer.getToken();
    // The rest of the keyword's line stays in the first-line reader; the
    // protocol reads from the connection's own stream.
    if (HTTPRequest::isHttpMethod(word))
        HTTPServer::run(*socket, tokenizer, word);
    else if (strcasecmp(word.c_str(), "DVLP") == 0)
        runSession(*socket);
    else if (strcasecmp(word.c_str(), "DVLPS") == 0)
        switchToTls();
    else
        answerNotImplemented(word);
}

void Dravnel::switchToTls() {
    std::shared_ptr<const Config> snapshot = Config::current();
    const Config& config = *snapshot;
    if (!config.getActiveBoolean("SSL")) {
        writePlain("SSL: not available\n");
        runSession(*socket);
        return;
    }
    Log& log = Log::instance();
    log.log(3, "Switching to SSL...");
    // A certificate the administrator put beside the configuration is used
    // as it is; otherwise the daemon's own.
    std::string clientTrusted = Config::joinPath(config.configDir.str(), "ssl.pem");
    if (access(clientTrusted.c_str(), F_OK) == 0) {
        writePlain("SSL: JRE\n");
        SSLSocket tls(*socket, clientTrusted.c_str());
        log.log(3, "JRE SSL_accept OK");
        runSession(tls);
    } else {
        writePlain("SSL: internal\n");
        SSLSocket tls(*socket, config.getActiveValue("sslCertificateFile").cstr());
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
        std::unique_ptr<Server> server = factory(&connection);
        server->run();
        return;
    }
    ServerElite server(&connection);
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
