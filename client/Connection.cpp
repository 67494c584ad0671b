/*
 * Opens the conversation with the server and turns its byte stream into lines, replies and raw
 * blocks. The constructor sends the opening word, switches to TLS if asked, and reads the greeting
 * up to OK. After that, command and require send one line and collect the answer through
 * readReply. Lines and raw bytes are taken from the same buffer, transport.inbound, so they must
 * be read in the order in which the server sends them.
 */
#include "Connection.h"

#include <chrono>
#include <cstring>

#include "ExitStatus.h"

ServerAddress parseServerAddress(const std::string& text) {
    ServerAddress address;
    std::string portText;
    // Brackets separate an IPv6 address from its port: "[::1]:2000" gives host "::1" and port
    // 2000, and "[::1]" keeps the default port.
    if (!text.empty() && text[0] == '[') {
        size_t end = text.find(']');
        if (end == std::string::npos)
            throw ClientError(ExitStatus::usage, "invalid server address " + text);
        address.host = text.substr(1, end - 1);
        if (end + 1 < text.size()) {
            if (text[end + 1] != ':')
                throw ClientError(ExitStatus::usage, "invalid server address " + text);
            portText = text.substr(end + 2);
        }
    } else {
        size_t colon = text.rfind(':');
        // A single colon separates the port. With more than one, as in "::1", the whole text is
        // taken as an IPv6 host without a port.
        if (colon != std::string::npos && text.find(':') == colon) {
            address.host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            address.host = text;
        }
    }
    if (address.host.empty())
        throw ClientError(ExitStatus::usage, "invalid server address \"" + text + "\"");
    if (!portText.empty()) {
        char* end = nullptr;
        long port = strtol(portText.c_str(), &end, 10);
        // `*end` catches trailing text such as "80x". A number too large for long is clamped by
        // strtol and fails the upper limit. An empty port, as in "host:", does not get here and
        // keeps the default.
        if (*end || port < 1 || port > 65535)
            throw ClientError(ExitStatus::usage, "invalid port in server address " + text);
        address.port = static_cast<int>(port);
    }
    return address;
}

// Tests the start of the line alone, so an intermediate line must not begin with OK or ERR, or the
// reply would end early.
bool isFinalLine(const std::string& line) {
    return line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0;
}

namespace {

Reply finalReply(const std::string& line, std::vector<std::string> lines) {
    Reply reply;
    reply.ok = line.rfind("OK", 0) == 0;
    // Length of the status word; one more character is skipped for the space. "ERR no disc" gives
    // substr(4), "no disc", and a bare "OK" gives an empty text.
    size_t skip = reply.ok ? 2 : 3;
    reply.text = line.size() > skip ? line.substr(skip + 1) : "";
    reply.lines = std::move(lines);
    return reply;
}

}  // namespace

Connection::Connection(const ServerAddress& address, bool useTls, const TlsSettings& tls)
    : transport(address.host, address.port), serverHost(address.host) {
    const std::string where = address.host + ":" + std::to_string(address.port);
    std::string line;
    if (useTls) {
        // The request for TLS and its one-line answer still travel in plain text; the greeting
        // comes after the handshake.
        sendLine("DVLPS");
        if (readLine(line, 15000) != Read::line)
            throw ClientError(ExitStatus::connection, "no answer from " + where);
        if (line == "SSL: not available")
            throw ClientError(ExitStatus::connection,
                              "the server " + where + " offers no TLS; connect without --tls");
        if (line.rfind("SSL:", 0) != 0)
            throw ClientError(ExitStatus::connection,
                              where + " is not a Dravnel server (it answered \"" + line + "\")");
        // Plain bytes left in the buffer would later be read as if they had arrived through TLS,
        // so the connection is given up.
        if (!transport.inbound.empty())
            throw ClientError(ExitStatus::connection, "unexpected data before the TLS handshake");
        transport.startTls(address.host, tls);
    } else {
        sendLine("DVLP");
    }
    for (;;) {
        // The 30 seconds apply to each line of the greeting, not to the greeting as a whole.
        Read got = readLine(line, 30000);
        if (got != Read::line)
            throw ClientError(ExitStatus::connection,
                              got == Read::timeout
                                  ? "no greeting from " + where
                                  : "the server " + where + " closed the connection");
        if (line.rfind("INFO ", 0) == 0) {
            std::string text = line.substr(5);
            // The first INFO text that starts with "Dravnel" becomes the version; other INFO texts
            // are kept in `info`.
            if (version.empty() && text.rfind("Dravnel", 0) == 0)
                version = text;
            else
                info.push_back(text);
        } else if (line.rfind("HINT ", 0) == 0) {
            featureLines.push_back(line.substr(5));
        } else if (line.rfind("OK", 0) == 0) {
            break;
        } else if (line.rfind("ERR", 0) == 0) {
            throw ClientError(ExitStatus::refused, "the server refused the connection: " +
                                                       (line.size() > 4 ? line.substr(4) : line));
        } else if (version.empty() && info.empty()) {
            throw ClientError(ExitStatus::connection,
                              where + " is not a Dravnel server (it sent \"" + line + "\")");
        }
    }
}

// Matches whole words, with or without a value: "anonymousUse" is found in "anonymousUse" and
// "anonymousUse=1", but not in "anonymousUser".
bool Connection::hasFeature(const std::string& word) const {
    for (const std::string& f : featureLines)
        if (f == word || f.rfind(word + " ", 0) == 0 || f.rfind(word + "=", 0) == 0)
            return true;
    return false;
}

// Without a complete line it returns false and leaves the buffer alone, so a partial line can be
// completed by a later fill.
bool Connection::bufferedLine(std::string& line) {
    size_t eol = transport.inbound.find('\n');
    if (eol == std::string::npos)
        return false;
    line.assign(transport.inbound, 0, eol);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    transport.inbound.erase(0, eol + 1);
    return true;
}

Connection::Read Connection::readLine(std::string& line, int timeoutMs) {
    if (bufferedLine(line))
        return Read::line;
    using Clock = std::chrono::steady_clock;
    // A fixed deadline bounds the total wait. Restarting the full timeout after each fill would
    // let a slow trickle of bytes extend it without end.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        // A read may bring only TLS records without data (session tickets):
        // then wait again until the deadline.
        if (!transport.fill(wait) && transport.inbound.find('\n') == std::string::npos)
            return Read::closed;
        if (bufferedLine(line))
            return Read::line;
        // On a timeout the bytes received so far stay buffered, and the next call continues with
        // them.
        if (timeoutMs >= 0 && Clock::now() >= deadline)
            return Read::timeout;
    }
}

// Part of the block may have been buffered along with the preceding line, so the buffer is used
// first. There is no timeout, and `into` must have room for `size` bytes.
bool Connection::readBytes(char* into, size_t size) {
    while (transport.inbound.size() < size) {
        if (!transport.fill(-1) && transport.inbound.size() < size)
            return false;
    }
    memcpy(into, transport.inbound.data(), size);
    transport.inbound.erase(0, size);
    return true;
}

// Replies carry no identification, so each must be read to its final line before the next command
// is sent. If `onLine` throws, the rest of the reply remains unread and the connection is out of
// step.
Reply Connection::readReply(const std::function<void(const std::string&)>& onLine) {
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        if (readLine(line) != Read::line)
            throw ClientError(ExitStatus::connection, "the server closed the connection");
        if (isFinalLine(line))
            return finalReply(line, std::move(lines));
        if (onLine)
            onLine(line);
        lines.push_back(line);
    }
}

Reply Connection::command(const std::string& line,
                          const std::function<void(const std::string&)>& onLine) {
    sendLine(line);
    return readReply(onLine);
}

Reply Connection::require(const std::string& line, int status) {
    Reply reply = command(line);
    if (!reply.ok) {
        // Only the command word goes into the message, which keeps arguments such as a
        // write-protection key out of the output.
        std::string word = line.substr(0, line.find(' '));
        throw ClientError(static_cast<ExitStatus>(status),
                          "the server refused " + word + ": " + reply.text);
    }
    return reply;
}
