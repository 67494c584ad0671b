// The daemon under a service manager: the systemd unit, readiness once the
// first reload is over, and a log rotation that loses no line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "support/DaemonHarness.h"

using namespace testsupport;

namespace {

std::string buildDir() {
    std::string bin = DRAVNEL_BIN_DIR;
    return bin.substr(0, bin.rfind('/'));
}

TEST(Service, UnitPassesSystemdAnalyzeVerify) {
    const std::string analyze = findProgram("systemd-analyze");
    if (analyze.empty())
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    // The unit as built, run from the build tree instead of the prefix.
    std::string unit = readFile(buildDir() + "/dravnel.service");
    ASSERT_FALSE(unit.empty());
    unit =
        std::regex_replace(unit, std::regex("ExecStart=\\S+"), "ExecStart=" + binPath("Dravnel"));
    writeFile(dir / "dravnel.service", unit);
    RunResult verified = runProgram({analyze, "verify", "--man=no", dir / "dravnel.service"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
    for (const char* line :
         {"Type=notify", "ExecReload=/bin/kill -USR1 $MAINPID", "Restart=on-failure", " --fg\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
}

TEST(Service, ReadinessIsToldOnceTheFirstReloadIsOver) {
    DaemonHarness daemon;
    const std::string socketPath = daemon.root / "notify";
    int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The daemon gives up root before it tells; the socket must let it in.
    chmod(daemon.root.path().c_str(), 0755);
    chmod(socketPath.c_str(), 0777);
    timeval wait{30, 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    daemon.env["NOTIFY_SOCKET"] = socketPath;
    daemon.writeConfig();
    daemon.start();
    char message[512] = {};
    const ssize_t got = recv(listener, message, sizeof message - 1, 0);
    close(listener);
    ASSERT_GT(got, 0) << daemon.output();
    EXPECT_NE(std::string(message).find("READY=1"), std::string::npos) << message;
    // By then the reload has run: the writers are known.
    EXPECT_NE(daemon.output().find("Config::reload() started"), std::string::npos)
        << daemon.output();
    TcpClient client(daemon.port);
    client.sendLine("DVLP");
    std::vector<std::string> reply = client.readReply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "OK connected");
    EXPECT_EQ(daemon.stop(), 0);
}

// The log renamed away while requests are logged, then SIGHUP: every line
// is in the old file or the new one, once.
TEST(Service, NoLineIsLostAcrossALogRotation) {
    DaemonHarness daemon;
    daemon.logToStdout = false;
    daemon.writeConfig("logLevel = 2\n");
    daemon.start();
    const std::string log = daemon.logDir + "/log";
    for (int i = 0; i < 300 && readFile(log).find("uid = ") == std::string::npos; ++i)
        usleep(20000);
    ASSERT_NE(readFile(log).find("uid = "), std::string::npos);

    constexpr int kRequests = 400;
    std::atomic<int> sent{0};
    std::thread load([&] {
        for (int i = 0; i < kRequests; ++i) {
            TcpClient client(daemon.port);
            client.send("GET /line-" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
            for (std::string line; client.readLine(line, 5000);) {
            }
            sent = i + 1;
        }
    });
    while (sent < kRequests / 3)
        usleep(1000);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    daemon.signal(SIGHUP);
    load.join();
    EXPECT_EQ(daemon.stop(), 0);

    const std::string before = readFile(log + ".1");
    const std::string after = readFile(log);
    EXPECT_NE(after.find("sigHupHandler: reopening the log file"), std::string::npos) << after;
    int missing = 0, twice = 0, inNewFile = 0;
    for (int i = 0; i < kRequests; ++i) {
        const std::string needle = "\"GET /line-" + std::to_string(i) + " HTTP/1.0\"";
        const bool old = before.find(needle) != std::string::npos;
        const bool fresh = after.find(needle) != std::string::npos;
        missing += !old && !fresh;
        twice += old && fresh;
        inNewFile += fresh;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_GT(inNewFile, 0);
}

}  // namespace
