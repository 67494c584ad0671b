// Whether a form that carries a password may arrive over a connection: over
// TLS always; in plain text only from this machine (a loopback address), or
// anywhere when the administrator turned allowPasswordsOverHTTP on.
#pragma once

#include <string>

class Config;
class HTTPRequest;
class HTTPResponse;
class Socket;

class PasswordTransport {
public:
    // A peer name in 127.0.0.0/8. Peers are named by their IPv4 address;
    // any other peer ("unknown", an IPv6 one) does not count as loopback.
    static bool isLoopback(const std::string& peer);
    static bool allowed(Socket& socket, const Config& config);
    // The path of `request` on the same port over https://, by the host the
    // browser asked for (the server's own address when it named none).
    static std::string secureAddress(Socket& socket, const HTTPRequest& request,
                                     const Config& config);
    // 403, with a translated page that links to secureAddress.
    static HTTPResponse refusal(Socket& socket, HTTPRequest& request, const Config& config);
};
