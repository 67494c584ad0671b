// The exit statuses of dvl and the one error type that carries them to main,
// which prints the message as the single line a failure shows.
#pragma once

#include <stdexcept>
#include <string>

enum class ExitStatus : int {
    ok = 0,
    jobFailed = 1,     // the server ran the job and it failed
    usage = 2,         // wrong arguments or options, a bad password file
    connection = 3,    // cannot reach the server, TLS refused or broken connection
    login = 4,         // wrong user or password, anonymous use refused
    refused = 5,       // the server refused: configuration error, limits, unsupported
    localFiles = 6,    // a local file cannot be read or leads outside the tree
    interrupted = 130  // Ctrl-C: the job was cancelled
};

class ClientError : public std::runtime_error {
public:
    ClientError(ExitStatus status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    ExitStatus status;
};
