// The client side of the daemon's line protocol, as the end-to-end tests
// speak it: a greeted connection, one command and its reply, and small
// questions about the lines of a reply.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DaemonHarness.h"

namespace testsupport {

// A connection to `port` that has been greeted ("DVLP") and set to protocol
// `level`; logged in with `login` ("name password") unless it is empty.
// Small pieces go out at once, as a client program's do. The greeting's
// lines go to `greeting` when it is given. Failed steps are test failures.
std::unique_ptr<TcpClient> protocolClient(int port, int level = 4, const std::string& login = "",
                                          std::vector<std::string>* greeting = nullptr);

// Sends `line` and reads the reply up to its "OK" or "ERR" line.
std::vector<std::string> ask(TcpClient& client, const std::string& line, int timeoutMs = 60000);
// The same for a command followed by its data (putFile and the like).
std::vector<std::string> ask(TcpClient& client, const std::string& line, const std::string& data,
                             int timeoutMs = 60000);

// The last line of a reply, "" for none.
std::string lastLine(const std::vector<std::string>& lines);
bool hasLine(const std::vector<std::string>& lines, const std::string& text);
bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix);
int countPrefix(const std::vector<std::string>& lines, const std::string& prefix);

}  // namespace testsupport
