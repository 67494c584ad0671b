// A tool that feeds another one is judged by its own exit status: an image
// builder killed half way through a burn, an image streamed to the client or
// a DVD write fails the job, and the history says so. The real genisoimage
// builds the image behind a wrapper that passes on the first megabyte of the
// image and then dies by SIGKILL.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

std::string lastLine(const Lines& lines) {
    return lines.empty() ? "" : lines.back();
}

bool hasLine(const Lines& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Passes the tool checks and size runs to genisoimage unchanged; a run that
// makes an image (the daemon always asks those for -gui) hands on its first
// megabyte and is then killed, as if by an operator or the OOM killer. An
// image written to a file with -o is complete, but the builder dies all the same.
constexpr const char* kDyingBuilder =
    "#!/bin/sh\n"
    "case \" $* \" in\n"
    "  *\" -print-size \"*) exec /usr/bin/genisoimage \"$@\" ;;\n"
    "  *\" -gui \"*) ;;\n"
    "  *) exec /usr/bin/genisoimage \"$@\" ;;\n"
    "esac\n"
    "/usr/bin/genisoimage \"$@\" | head -c 1048576\n"
    "kill -9 $$\n";

constexpr const char* kKilledMessage = "can't make CD-image (mkisofs killed by signal 9)";

class KilledFeeder : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/genisoimage", X_OK) != 0)
            GTEST_SKIP() << "genisoimage not installed";
        builder = daemon.path("dying-mkisofs");
        writeFile(builder, kDyingBuilder, 0755);
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    void startDaemon(const std::string& extra) {
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
        daemon.writeConfig(extra + "logLevel = 5\nejectOnReservation = off\n" +
                           "mkisofsInternalPath = " + builder + "\n");
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }

    std::unique_ptr<TcpClient> client() {
        auto c = std::make_unique<TcpClient>(daemon.port);
        c->sendLine("DVLP");
        c->readReply();
        EXPECT_EQ(ask(*c, "setProtocol 4"), Lines{"OK "});
        return c;
    }

    static Lines ask(TcpClient& c, const std::string& line, int timeoutMs = 60000) {
        c.sendLine(line);
        return c.readReply(timeoutMs);
    }

    // A session whose image is about 4 MB, well beyond what the builder hands on.
    static void bigProject(TcpClient& c) {
        ASSERT_EQ(lastLine(ask(c, "newSession")), "OK ");
        std::string data(4000000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7 + i / 4099);
        c.send("putFile big.bin " + std::to_string(data.size()) + " 644 0\n" + data);
        ASSERT_EQ(c.readReply(), Lines{"OK file stored"});
    }

    std::string sessionsHistory() {
        const std::string path = daemon.logDir + "/sessions";
        return fileExists(path) ? readFile(path) : "";
    }

    DaemonHarness daemon;
    std::string builder;
};

struct BurnCase {
    const char* name;
    const char* onTheFly;
    const char* failure;
};

class KilledBuilderBurn : public KilledFeeder, public ::testing::WithParamInterface<BurnCase> {};

TEST_P(KilledBuilderBurn, FailsTheJobAndItsHistoryLine) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon(std::string("imageOnTheFly = ") + GetParam().onTheFly + "\n");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    bigProject(*c);
    const Lines reply = ask(*c, "burnSession");
    EXPECT_EQ(lastLine(reply), std::string("ERR ") + GetParam().failure) << daemon.output();
    EXPECT_FALSE(hasLine(reply, "OK cdrecord success"));
    const std::string sessions = sessionsHistory();
    EXPECT_EQ(sessions.find(" S OK"), std::string::npos) << sessions;
    EXPECT_NE(sessions.find(" S "), std::string::npos) << sessions;
    // The daemon goes on serving.
    EXPECT_EQ(lastLine(ask(*c, "noop")), "OK ");
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledBuilderBurn,
                         ::testing::Values(BurnCase{"OnTheFly", "on", kKilledMessage},
                                           BurnCase{"ImageFile", "off", "can't make CD-image"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The final line of createImage's answer and the number of sectors before
// it; a 701 line is followed by 2048 raw bytes.
std::string imageAnswer(TcpClient& c, long& sectors) {
    std::string stream;
    size_t at = 0;
    sectors = 0;
    for (int idle = 0; idle < 3000;) {
        pollfd p{c.descriptor(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            ++idle;
            continue;
        }
        char piece[65536];
        const ssize_t n = read(c.descriptor(), piece, sizeof piece);
        if (n <= 0)
            break;
        stream.append(piece, static_cast<size_t>(n));
        for (;;) {
            const size_t eol = stream.find('\n', at);
            if (eol == std::string::npos)
                break;
            const std::string line = stream.substr(at, eol - at);
            if (line.rfind("701 sector ", 0) == 0) {
                if (stream.size() < eol + 1 + 2048)
                    break;
                ++sectors;
                at = eol + 1 + 2048;
                continue;
            }
            at = eol + 1;
            if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
                return line;
        }
    }
    return "";
}

// createImage sends what the builder gave before it died, then the failure
// instead of "OK".
TEST_F(KilledFeeder, CreateImageOfAKilledBuilderFails) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("");
    auto c = client();
    bigProject(*c);
    c->sendLine("createImage");
    long sectors = 0;
    EXPECT_EQ(imageAnswer(*c, sectors), std::string("ERR ") + kKilledMessage) << daemon.output();
    EXPECT_LE(sectors, 512);
}

// growisofs runs the builder itself; it reports the builder's death and the
// DVD write fails.
TEST_F(KilledFeeder, DvdWriteFedByAKilledBuilderFails) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon's checks without simulation mode need root";
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("simulation = off\ncdrecordInternalPath = " + binPath("sim/cdrecord") + "\n");
    daemon.simulatorControl({"insert", "sr0", "DVD+R"});
    auto c = client();
    bigProject(*c);
    ASSERT_EQ(lastLine(ask(*c, "setMedium DVD+R")), "OK ");
    const Lines reply = ask(*c, "burnSession");
    const std::string last = lastLine(reply);
    EXPECT_EQ(last.rfind("ERR growisofs [", 0), 0u) << last << "\n" << daemon.output();
    EXPECT_NE(last.find("has failed"), std::string::npos) << last;
    const std::string sessions = sessionsHistory();
    EXPECT_EQ(sessions.find(" SD OK"), std::string::npos) << sessions;
}

}  // namespace
