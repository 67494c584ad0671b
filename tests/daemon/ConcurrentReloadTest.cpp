// Reloads of the configuration while connection threads greet clients and
// read items: every reader sees a whole item table, never one a reload is
// still building. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "daemon/Dravnel.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "support/DaemonHarness.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

using namespace testsupport;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

namespace {

constexpr int kClients = 20;
constexpr int kVisitsPerClient = 4;
constexpr int kReloads = 25;

TEST(ConcurrentReload, ReadersAlwaysSeeAWholeTable) {
    TempDir dir;
    ScopedEnvironment environment({{"CONFIGDIR", dir.path()},
                                   {"DravnelConfig", std::nullopt},
                                   {"LOGDIR", dir / "log"},
                                   {"SPOOLDIR", dir / "spool"},
                                   {"PROJECTSDIR", dir / "projects"}});
    LogCapture log(1);
    // Device items are inserted into the table as the file is read, which
    // moves the items behind them.
    std::string lines = "anonymousUse=on\nmaxOpenConnections=100\n";
    for (char model = 'A'; model <= 'L'; ++model) {
        const std::string key = std::string("device.SIM") + model + "-1";
        lines += key + ".priority=1\n" + key + ".CD-R=" + std::to_string(8 + model - 'A') + "\n";
    }
    writeFile(dir / "config", lines);
    const std::shared_ptr<const Config> saved = Config::current();
    Config::load(dir / "config");
    ASSERT_GE(Config::current()->findItem("device.SIMA-1.priority"), 0);

    ServerSocket listener(0);
    std::atomic<bool> accepting{true};
    std::thread acceptor([&] {
        while (accepting.load()) {
            std::unique_ptr<Socket> accepted = listener.accept();
            accepted->setCloseWait(milliseconds(0));
            auto* thread = new Dravnel(std::move(accepted));
            if (thread->start() != 0)
                delete thread;
        }
    });

    std::atomic<int> greeted{0};
    std::atomic<int> incomplete{0};
    std::atomic<bool> reloading{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int visit = 0; visit < kVisitsPerClient; ++visit) {
                TcpClient client(listener.getPort());
                client.sendLine("DVLP");
                // The reloads here fail their later checks (no tools, no
                // drives), so a greeting may end with the configuration error.
                const Lines greeting = client.readReply();
                if (greeting.size() >= 2 && greeting.front().rfind("INFO Dravnel", 0) == 0 &&
                    (greeting.back() == "OK connected" ||
                     greeting.back().rfind("ERR Server Configuration Error", 0) == 0))
                    ++greeted;
                client.sendLine("quit");
                client.readReply();
            }
        });
    }
    std::thread reader([&] {
        while (reloading.load()) {
            std::shared_ptr<const Config> config = Config::current();
            for (char model = 'A'; model <= 'L'; ++model) {
                const std::string item = std::string("device.SIM") + model + "-1.CD-R";
                if (config->findItem(item.c_str()) < 0 ||
                    config->getActiveInt(item.c_str()) != 8 + model - 'A')
                    ++incomplete;
            }
        }
    });

    for (int i = 0; i < kReloads; ++i)
        Config::reloadPublished();
    for (std::thread& client : clients)
        client.join();
    reloading = false;
    reader.join();
    accepting = false;
    { TcpClient last(listener.getPort()); }  // wakes the accept loop
    acceptor.join();

    EXPECT_EQ(greeted.load(), kClients * kVisitsPerClient);
    EXPECT_EQ(incomplete.load(), 0);
    Config::publish(saved);
}

}  // namespace
