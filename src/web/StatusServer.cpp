#include "web/StatusServer.h"

#include <exception>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Html.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/ServerSocket.h"
#include "foundation/SocketReader.h"
#include "foundation/TlsTunnel.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "foundation/Html.h"
#include "web/TlsCertificate.h"

std::unique_ptr<TlsTunnel> StatusServer::tlsIfAsked(Socket& connection) {
    SocketReader& reader = *connection.getReader();
    reader.setDeadline(std::chrono::steady_clock::now() + kHandshakeWait);
    reader.mark(1);
    const int first = reader.read();
    reader.reset();
    reader.setDeadline(std::nullopt);
    std::shared_ptr<const Config> config = Config::current();
    if (first != kTlsHandshakeRecord || !config->active().SSL())
        return nullptr;
    bool besideConfiguration = false;
    const std::string certificate = TlsCertificate::file(*config, besideConfiguration);
    return std::make_unique<TlsTunnel>(connection, certificate.c_str(), reader.takeBuffered(),
                                       kHandshakeWait);
}

void StatusServer::run() {
    Log& log = Log::instance();
    log.debug("StatusServer", "started");
    std::unique_ptr<ServerSocket> listener;
    try {
        listener = std::make_unique<ServerSocket>(port);
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        log.logf(1, "StatusServer: %s", owned->message.cstr());
        return;
    } catch (const std::exception& e) {
        log.logf(1, "StatusServer: %s", e.what());
        return;
    }
    for (int n = 1;; ++n) {
        try {
            std::unique_ptr<Socket> connection = listener->accept();
            log.debug("StatusServer", "Status-Request %d accepted", n);
            // A browser that came with https:// is answered over TLS and
            // sent on to https:// as well.
            std::unique_ptr<TlsTunnel> tunnel = tlsIfAsked(*connection);
            Socket& peer = tunnel ? tunnel->inner() : *connection;
            HTTPRequest request(*peer.getReader());
            const int mainPort = Config::current()->active().portNo();
            HTTPResponse answer = HTTPResponse::redirect(
                std::string(peer.encrypted() ? "https://" : "http://") +
                Html::urlPart(request.host) + ":" + std::to_string(mainPort) + "/status.html");
            PrintWriter writer(peer.getFd());
            answer.send(writer);
            log.debug("StatusServer", "Status-Request %d terminated", n);
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            log.debug("StatusServer", "Exception: %s", owned->message.cstr());
        } catch (const std::exception& e) {
            // A library failure (out of memory, a system error) ends this
            // request only; the port goes on answering.
            log.logf(1, "StatusServer: %s", e.what());
        }
    }
}
