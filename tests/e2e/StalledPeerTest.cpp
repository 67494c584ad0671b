// Peers that stop sending in the middle of something: half a command line,
// part of an upload, part of bytes the daemon skips, plain and over TLS. With
// a single connection place, each such peer must lose its place after the
// limit (shortened here to a second), so that the next client is served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/TlsClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// SetUp hands this number to the daemon as both the transfer stall limit and the length of an idle
// minute, so a stalled command line and a stalled upload are due to end after the same time.
constexpr int kLimitMs = 1000;

// The commands run after the login and must each answer "OK ". The stalled bytes go out as they
// stand, without an added newline, and an empty final reply makes the test skip reading one.
struct StallCase {
    const char* name;
    bool tls;
    std::vector<std::string> commands;  // answered before the stall
    std::string stalledBytes;           // sent, then nothing more
    std::string finalReply;             // what the daemon says before it closes ("" none)
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StallCase. Failure messages then show the case name.
void PrintTo(const StallCase& c, std::ostream* out) {
    *out << c.name;
}

// The client side: plain TCP, or TLS over it.
class Client {
public:
    // The greeting is left unread for greeted(). With TLS, the plain line "SSL: JRE" has to be
    // read first, because the handshake then runs over the same descriptor.
    Client(int port, bool useTls, const std::string& certificate) : tcp(port) {
        int on = 1;
        // Without Nagle's algorithm a few bytes such as "noo" leave at once instead of waiting for
        // an earlier segment to be acknowledged.
        setsockopt(tcp.descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (!useTls) {
            tcp.sendLine("DVLP");
            return;
        }
        tcp.sendLine("DVLPS");
        std::string line;
        EXPECT_TRUE(tcp.readLine(line));
        EXPECT_EQ(line, "SSL: JRE");
        tls = std::make_unique<TlsClient>(tcp.descriptor(), certificate);
        EXPECT_TRUE(tls->handshake());
    }
    void send(const std::string& text) { tls ? tls->send(text) : tcp.send(text); }
    Lines readReply() { return tls ? tls->readReply() : tcp.readReply(); }
    // The newline is added here and not in send(), which is what lets a test stop in the middle of
    // a command line.
    Lines ask(const std::string& line) {
        send(line + "\n");
        return readReply();
    }
    bool waitClosed(int timeoutMs) { return tcp.waitClosed(timeoutMs); }

private:
    // Members are destroyed in reverse order, so tls, which works on the descriptor of tcp, goes
    // first. Keep this order.
    TcpClient tcp;
    std::unique_ptr<TlsClient> tls;
};

class StalledPeer : public ::testing::TestWithParam<StallCase> {
protected:
    // The files and environment have to be in place before daemon.start(). A skip returns before
    // that point, so TearDown asks whether the daemon runs at all.
    void SetUp() override {
        if (GetParam().tls) {
            if (opensslProgram().empty())
                GTEST_SKIP() << "openssl command not found";
            ASSERT_EQ(makeSelfSignedPem(daemon.configDir + "/ssl.pem", daemon.path("cert.pem")),
                      "");
        }
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":\n", 0600);
        daemon.env["DRAVNEL_TRANSFER_STALL_MS"] = std::to_string(kLimitMs);
        daemon.env["DRAVNEL_IDLE_MINUTE_MS"] = std::to_string(kLimitMs);
        daemon.writeConfig("logLevel = 5\nmaxOpenConnections = 1\nmaxIdleMinutes = 1\n");
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }
    // ASSERT_ macros need a function returning void, so this one uses EXPECT_ and guards back()
    // against an empty greeting itself.
    std::unique_ptr<Client> greeted() {
        auto client =
            std::make_unique<Client>(daemon.port, GetParam().tls, daemon.path("cert.pem"));
        const Lines greeting = client->readReply();
        EXPECT_FALSE(greeting.empty());
        if (!greeting.empty()) {
            EXPECT_EQ(greeting.back(), "OK connected");
        }
        return client;
    }

    DaemonHarness daemon;
};

TEST_P(StalledPeer, LosesItsPlaceAndTheNextClientIsServed) {
    const StallCase& c = GetParam();
    auto stalled = greeted();
    EXPECT_EQ(stalled->ask("setProtocol 4"), Lines{"OK "});
    EXPECT_EQ(stalled->ask("login anna Anna-Pass-1"), Lines{"OK LOGIN completed"});
    for (const std::string& command : c.commands)
        EXPECT_EQ(stalled->ask(command), Lines{"OK "}) << command;
    stalled->send(c.stalledBytes);
    // The daemon may get the bytes slightly before this moment, which is why the lower bound below
    // allows 100 ms: 1000 - 100 = 900 ms.
    const auto stalledAt = Clock::now();

    // While it holds the one place, everyone else is turned away.
    {
        TcpClient other(daemon.port);
        other.sendLine("DVLP");
        const Lines refused = other.readReply();
        ASSERT_FALSE(refused.empty());
        EXPECT_EQ(refused.back(), "ERR 1 users (the maximum) are already connected");
    }

    if (!c.finalReply.empty()) {
        const Lines last = stalled->readReply();
        ASSERT_FALSE(last.empty());
        EXPECT_EQ(last.back(), c.finalReply);
    }
    EXPECT_TRUE(stalled->waitClosed(10000)) << daemon.output();
    EXPECT_GE(Clock::now() - stalledAt, milliseconds(kLimitMs - 100));
    // Closing the socket and giving up the place are separate events. Waiting for the log line
    // keeps the next client from being refused too early.
    EXPECT_TRUE(daemon.waitForOutput("session of 127.0.0.1 ended", 5000)) << daemon.output();

    // The place is free again.
    auto next = greeted();
    EXPECT_EQ(next->ask("noop"), Lines{"OK "});
}

// The uploads announce 100000 bytes and send 40000, so 60000 stay missing; "noo" lacks both its
// last letter and the newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, StalledPeer,
    ::testing::Values(StallCase{"commandLine", false, {}, "noo", "ERR idle for 1 minutes"},
                      StallCase{"putFileData",
                                false,
                                {"newSession stall"},
                                "putFile half.bin 100000 644 0\n" + std::string(40000, 'h'),
                                "ERR unexpected end of inStream"},
                      StallCase{"putTrackData",
                                false,
                                {"newSession stall"},
                                "putTrack image 100000\n" + std::string(40000, 't'),
                                "ERR unexpected end of inStream"},
                      // Without a session the announced bytes are read and dropped.
                      StallCase{"skippedData",
                                false,
                                {},
                                "putTrack image 100000\n" + std::string(40000, 's'),
                                "ERR no open session"},
                      StallCase{"commandLineOverTls", true, {}, "noo", "ERR idle for 1 minutes"},
                      StallCase{"putFileDataOverTls",
                                true,
                                {"newSession stall"},
                                "putFile half.bin 100000 644 0\n" + std::string(40000, 'h'),
                                "ERR unexpected end of inStream"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

}  // namespace
