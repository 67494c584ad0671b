// Writers are fed at their speed while the machine is busy: two burns on the
// fly on two simulated writers that drain their fifos in (scaled) real time,
// while as many busy loops as there are processors compete for the CPU. The
// simulator's record of each write says whether its drive ever ran dry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;

namespace {

using Lines = std::vector<std::string>;

// Processes that spin until they are killed.
class BusyLoops {
public:
    explicit BusyLoops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                for (;;)
                    __asm__ __volatile__("");
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids;
};

// The simulator's feeding record: per drive, the figures of its last write.
std::map<std::string, std::map<std::string, std::string>> feeding(const std::string& simDir) {
    std::map<std::string, std::map<std::string, std::string>> writes;
    std::ifstream in(simDir + "/feeding");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string drive, field;
        std::getline(fields, drive, '\t');
        auto& figures = writes[drive];
        while (std::getline(fields, field, '\t'))
            if (size_t eq = field.find('='); eq != std::string::npos)
                figures[field.substr(0, eq)] = field.substr(eq + 1);
    }
    return writes;
}

TEST(TowerFeeding, TwoWritersStayFedWhileTheMachineIsBusy) {
    DaemonHarness daemon;
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.addSimulatedDrive("sr1", "0,1,0");
    // A tenth of real time: 8x drains 12 MB/s. The 16 MB fifo bridges a
    // stall of more than a second, no more.
    daemon.env["DRAVNEL_SIM_SPEED"] = "0.1";
    daemon.writeConfig("logLevel = 3\nejectOnReservation = off\ncdrecordArgs = fs=16m\n");
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    daemon.simulatorControl({"insert", "sr1", "CD-R"});

    std::string data(40 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 11 + i / 1021);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int n = 0; n < 2; ++n) {
        auto c = std::make_unique<TcpClient>(daemon.port);
        c->sendLine("DVLP");
        c->readReply();
        c->sendLine("newSession");
        ASSERT_EQ(c->readReply().back(), "OK ");
        c->send("putFile data.bin " + std::to_string(data.size()) + " 644 0\n");
        c->send(data);
        ASSERT_EQ(c->readReply(30000).back(), "OK file stored");
        clients.push_back(std::move(c));
    }

    {
        BusyLoops busy(std::max(2u, std::thread::hardware_concurrency()));
        for (auto& c : clients)
            c->sendLine("burnSession");
        for (auto& c : clients)
            EXPECT_EQ(c->readReply(120000).back(), "OK cdrecord success") << daemon.output();
    }

    auto writes = feeding(daemon.simDir);
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& [drive, figures] : writes) {
        EXPECT_EQ(figures.at("result"), "ok") << drive;
        EXPECT_EQ(figures.at("underruns"), "0") << drive;
        EXPECT_EQ(figures.at("empty"), "0") << drive << ": the fifo ran empty";
        EXPECT_GE(std::stol(figures.at("bytes")), static_cast<long>(data.size())) << drive;
    }
}

}  // namespace
