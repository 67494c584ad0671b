// One protocol conversation with the daemon: the opening (plain or TLS), the
// greeting, command lines and their replies (intermediate lines, then one
// final OK or ERR line).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Transport.h"

struct ServerAddress {
    std::string host;
    int port = 12411;
};

// "HOST", "HOST:PORT" or "[V6ADDR]:PORT"; raises ClientError(usage).
ServerAddress parseServerAddress(const std::string& text);

struct Reply {
    bool ok = false;
    std::string text;                // after "OK " or "ERR "
    std::vector<std::string> lines;  // the intermediate lines, in order
};

class Connection {
public:
    // Connects and reads the greeting; with `useTls` asks for TLS first.
    // Raises ClientError: connection (unreachable, TLS refused), refused (the
    // server's ERR greeting, e.g. a configuration error).
    Connection(const ServerAddress& address, bool useTls, const TlsSettings& tls);

    // The greeting's INFO texts and HINT feature words.
    const std::vector<std::string>& greetingInfo() const { return info; }
    const std::vector<std::string>& features() const { return featureLines; }
    bool hasFeature(const std::string& word) const;
    const std::string& serverVersion() const { return version; }

    void send(const std::string& bytes) { transport.writeAll(bytes); }
    void send(const char* data, size_t size) { transport.writeAll(data, size); }
    void sendLine(const std::string& line) { transport.writeAll(line + "\n"); }

    enum class Read { line, timeout, closed };
    // One line without its line end, waiting at most `timeoutMs` (-1: for ever).
    Read readLine(std::string& line, int timeoutMs = -1);
    // A complete line already received, without waiting.
    bool bufferedLine(std::string& line);
    // Exactly `size` raw bytes (the sector after a 701 line).
    bool readBytes(char* into, size_t size);
    // Reads up to and including the final line; `onLine` sees every
    // intermediate line as it arrives. Raises ClientError(connection) when
    // the connection ends first.
    Reply readReply(const std::function<void(const std::string&)>& onLine = {});
    Reply command(const std::string& line,
                  const std::function<void(const std::string&)>& onLine = {});
    // Sends a command and raises ClientError(`status`) with the server's text
    // when it fails.
    Reply require(const std::string& line, int status = 5);

    Transport& stream() { return transport; }
    const std::string& host() const { return serverHost; }

private:
    Transport transport;
    std::string serverHost;
    std::vector<std::string> info, featureLines;
    std::string version;
};

// True for a final reply line ("OK ..." or "ERR ...").
bool isFinalLine(const std::string& line);
