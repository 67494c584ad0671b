// SIGUSR1 applies an edited configuration file without a restart, once no
// session is live; SIGHUP only reopens the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/DaemonHarness.h"

using namespace testsupport;

namespace {

// The connection limit as /status.json reports it, or -1.
int connectionLimit(int port) {
    TcpClient client(port);
    client.send("GET /status.json HTTP/1.0\r\n\r\n");
    std::string answer;
    for (std::string line; client.readLine(line, 10000);)
        answer += line + "\n";
    const size_t body = answer.find("\n{");
    if (body == std::string::npos)
        return -1;
    const nlohmann::json status = nlohmann::json::parse(answer.substr(body + 1), nullptr, false);
    if (status.is_discarded() || !status.contains("connections"))
        return -1;
    return status["connections"].value("max", -1);
}

bool limitBecomes(int port, int wanted) {
    for (int i = 0; i < 300; ++i) {
        if (connectionLimit(port) == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(SignalReload, Usr1AppliesTheEditedFileOnceNoSessionIsLive) {
    DaemonHarness daemon;
    daemon.writeConfig("maxOpenConnections = 7\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    ASSERT_EQ(connectionLimit(daemon.port), 7);

    // The line goes: the item is back at its default after the reload.
    daemon.writeConfig("");
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.waitForOutput("sigHupHandler: reopening the log file"));
    EXPECT_EQ(connectionLimit(daemon.port), 7) << "SIGHUP only reopens the log";
    {
        TcpClient session(daemon.port);
        session.sendLine("DVLP");
        ASSERT_FALSE(session.readReply().empty());
        daemon.signal(SIGUSR1);
        ASSERT_TRUE(daemon.waitForOutput("sigUsr1Handler: ")) << daemon.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(connectionLimit(daemon.port), 7) << "reloaded under a live session";
    }
    EXPECT_TRUE(limitBecomes(daemon.port, 10)) << daemon.output();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
