#include "web/StatusServer.h"

#include <exception>
#include <memory>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Html.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/ServerSocket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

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
            HTTPRequest request(*connection->getReader());
            const int mainPort = Config::current()->getActiveInt("portNo");
            HTTPResponse answer =
                HTTPResponse::redirect("http://" + Html::urlPart(request.host) + ":" +
                                       std::to_string(mainPort) + "/status.html");
            PrintWriter writer(connection->getFd());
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
