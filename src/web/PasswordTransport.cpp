/*
 * Decides whether a connection may carry a password and, where it may not, builds the page that
 * sends the browser to the HTTPS address. allowed() makes the decision; refusal() does not repeat
 * it, so callers ask first.
 */
#include "web/PasswordTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/Config.h"
#include "foundation/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "foundation/Html.h"

bool PasswordTransport::isLoopback(const std::string& peer) {
    in_addr address{};
    return inet_pton(AF_INET, peer.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool PasswordTransport::allowed(Socket& socket, const Config& config) {
    return socket.encrypted() || isLoopback(socket.getPeerName().str()) ||
           config.active().allowPasswordsOverHTTP();
}

std::string PasswordTransport::secureAddress(Socket& socket, const HTTPRequest& request,
                                             const Config& config) {
    std::string host = request.host;
    if (host.empty()) {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        // "localhost" remains when the socket's address can't be had or is not IPv4. The buffer
        // holds the longest IPv4 text, 15 characters and the terminator.
        char text[INET_ADDRSTRLEN] = "localhost";
        if (getsockname(socket.getFd(), reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            local.sin_family == AF_INET)
            inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        host = text;
    }
    return "https://" + Html::urlPart(host) + ":" + std::to_string(config.active().portNo()) +
           request.uri;
}

HTTPResponse PasswordTransport::refusal(Socket& socket, HTTPRequest& request,
                                        const Config& config) {
    // Escaped once here, as the link goes both into an attribute and into the page's text.
    const std::string link = Html::escape(secureAddress(socket, request, config));
    std::string page = "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\">";
    page += "<title><i18n>Password not sent</i18n></title></head>\n<body>\n";
    page += "<h1><i18n>Password not sent</i18n></h1>\n";
    page += "<p><i18n>Passwords are not accepted over plain HTTP from other machines.</i18n></p>\n";
    page += "<p><a href=\"" + link + "\"><i18n>Open this page over HTTPS</i18n></a>: " + link +
            "</p>\n</body>\n</html>\n";
    HTTPServer::translate(request.languages, page, config);
    HTTPResponse response;
    response.setStatus(403);
    response.statusText = "Forbidden";
    response.setBody(page, "text/html; charset=utf-8");
    return response;
}
