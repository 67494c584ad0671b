// DVD writing over the wire onto simulated DVD drives with the real image
// builder: data sessions (a blank DVD+RW formatted first, a second session
// added), an image onto a DVD-R, a busy writer, the supported media, the
// medium keys and types, the writer states a waiting client sees, and the
// reuse of a server file for an upload.
//
// The daemon runs with simulation off here, so that dvd+rw-mediainfo
// examines the simulated drive (in simulation mode the requested medium is
// taken as found); the tools are the simulator's all the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

bool hasLine(const Lines& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

bool hasPrefix(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

std::string lastLine(const Lines& lines) {
    return lines.empty() ? "" : lines.back();
}

class DvdOverProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the daemon's checks without simulation mode need root";
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    void startDaemon(const std::string& extra = "") {
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
        daemon.writeConfig(extra + "logLevel = 5\nejectOnReservation = off\nsimulation = off\n" +
                           "cdrecordInternalPath = " + binPath("sim/cdrecord") + "\n" +
                           "cdrdaoInternalPath = " + binPath("sim/cdrdao") + "\n");
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        // Connections are served once start-up has examined the drives: only
        // then may the tests queue faults for the drives' next runs.
        TcpClient first(daemon.port);
        first.sendLine("DVLP");
        first.readReply();
    }

    std::unique_ptr<TcpClient> client(int level = 4) {
        auto c = std::make_unique<TcpClient>(daemon.port);
        c->sendLine("DVLP");
        greeting = c->readReply();
        EXPECT_EQ(ask(*c, "setProtocol " + std::to_string(level)), Lines{"OK "}) << daemon.output();
        return c;
    }

    static Lines ask(TcpClient& c, const std::string& line, int timeoutMs = 60000) {
        c.sendLine(line);
        return c.readReply(timeoutMs);
    }

    static void putFile(TcpClient& c, const std::string& path, const std::string& data) {
        c.send("putFile " + path + " " + std::to_string(data.size()) + " 644 0\n" + data);
        EXPECT_EQ(c.readReply(), Lines{"OK file stored"});
    }

    std::string node(const std::string& drive = "sr0") { return daemon.simDir + "/dev-" + drive; }
    std::string discFile(const std::string& path, const std::string& drive = "sr0") {
        return runProgram({"/usr/bin/isoinfo", "-i", node(drive), "-x", path}).out;
    }

    DaemonHarness daemon;
    Lines greeting;
};

TEST_F(DvdOverProtocol, BlankDVDplusRWIsFormattedThenGrowsASecondSession) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "DVD+RW", "--capacity", "20000"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD+RW")), "OK ");
    putFile(*c, "first.txt", "first session\n");
    Lines reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    const auto format = std::find(reply.begin(), reply.end(), "HINT dvd-format started");
    const auto write = std::find(reply.begin(), reply.end(), "HINT growisofs started");
    ASSERT_NE(format, reply.end());
    ASSERT_NE(write, reply.end());
    EXPECT_LT(format, write);
    EXPECT_TRUE(hasPrefix(reply, "HINT capacity "));
    EXPECT_EQ(discFile("/FIRST.TXT;1"), "first session\n");

    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD+RW")), "OK ");
    putFile(*c, "second.txt", "second session\n");
    reply = ask(*c, "burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    EXPECT_FALSE(hasLine(reply, "HINT dvd-format started"));
    // The file system grew: both sessions' files are there.
    EXPECT_EQ(discFile("/SECOND.TXT;1"), "second session\n");
    EXPECT_EQ(discFile("/FIRST.TXT;1"), "first session\n");
    EXPECT_NE(readFile(daemon.logDir + "/sessions").find(" SD OK"), std::string::npos);
}

// Discovery gives a simulated DVD+ writer its media from its model; the
// order across several writers is checked with the writer table directly.
TEST_F(DvdOverProtocol, SupportedMediaAndDisabledSupport) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto c = client();
    EXPECT_TRUE(hasLine(greeting, "HINT media DVD-R, DVD-RW, DVD+R, DVD+RW"))
        << ::testing::PrintToString(greeting);
    EXPECT_TRUE(hasLine(greeting, "HINT writeProtection"));
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-R")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD-RAM")), "ERR No DVD-RAM writer available!");
    daemon.stop();

    startDaemon("DVDSupport = off\n");
    auto d = client();
    EXPECT_FALSE(hasPrefix(greeting, "HINT media"));
    EXPECT_EQ(lastLine(ask(*d, "setMedium DVD+R")), "ERR DVD+R support disabled!");
}

struct KeyCase {
    const char* name;
    const char* insert;    // medium
    const char* preparer;  // of the written disc; null: blank
    std::vector<const char*> commands;
    const char* expectedLine;  // a line the wait sends
    bool accepted;
};

class MediumKeys : public DvdOverProtocol, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(MediumKeys, DecideWhetherTheDiscIsTaken) {
    const KeyCase& k = GetParam();
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("waitForCD = 0\n");
    std::vector<std::string> insert = {"insert", "sr0", k.insert};
    if (k.preparer) {
        insert.insert(insert.end(), {"--written", "--appendable", "--preparer", k.preparer});
    }
    daemon.simulatorControl(insert);
    auto c = client();
    // Opening a session resets the options.
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    for (const char* command : k.commands)
        EXPECT_EQ(lastLine(ask(*c, command)), "OK ") << command;
    putFile(*c, "a.txt", "a");
    Lines reply = ask(*c, "burnSession");
    EXPECT_TRUE(hasLine(reply, k.expectedLine)) << daemon.output();
    if (k.accepted)
        EXPECT_EQ(lastLine(reply), "OK cdrecord success") << daemon.output();
    else
        EXPECT_EQ(lastLine(reply), "ERR reservation timeout");
}

INSTANTIATE_TEST_SUITE_P(Cases, MediumKeys,
                         ::testing::Values(KeyCase{"KeyAcceptedWithoutCase",
                                                   "CD-R",
                                                   "KEY: abc, Dravnel",
                                                   {"setAcceptKey ABC"},
                                                   "903 abc",
                                                   true},
                                           KeyCase{"EmptyKeyAfterWaitForEmptyCD",
                                                   "CD-R",
                                                   "Key: , Dravnel",
                                                   {"setWaitForEmptyCD"},
                                                   "HINT Medium not empty. Reading user ID...",
                                                   true},
                                           KeyCase{"ForeignKey",
                                                   "CD-R",
                                                   "Key: xyz, Dravnel",
                                                   {"setAcceptKey abc"},
                                                   "905 invalid user ID \"xyz\" -> eject",
                                                   false},
                                           KeyCase{"NoKeyRefused",
                                                   "CD-R",
                                                   "Dravnel Elite",
                                                   {"setRejectWithoutUserID"},
                                                   "904 no user ID -> eject",
                                                   false},
                                           KeyCase{"WrongMediumType",
                                                   "DVD-R",
                                                   nullptr,
                                                   {"setMedium DVD+RW"},
                                                   "901 DVD+RW expected, DVD-R found -> eject",
                                                   false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DvdOverProtocol, TheFoundTypeComesFirst) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon("waitForCD = 0\n");
    daemon.simulatorControl({"insert", "sr0", "DVD-R"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setMedium DVD+RW")), "OK ");
    putFile(*c, "a.txt", "a");
    Lines reply = ask(*c, "burnSession");
    const auto first = std::find(reply.begin(), reply.end(), "901 DVD-R");
    ASSERT_NE(first, reply.end());
    EXPECT_EQ(*(first + 1), "901 DVD+RW expected, DVD-R found -> eject");
}

TEST_F(DvdOverProtocol, WrittenKeyIsReadBack) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setAcceptKey secret")), "OK ");
    putFile(*c, "a.txt", "a");
    ASSERT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
    daemon.simulatorControl({"close", "sr0"});
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "setAcceptKey SECRET")), "OK ");
    putFile(*c, "b.txt", "b");
    Lines reply = ask(*c, "burnSession");
    EXPECT_TRUE(hasLine(reply, "903 SECRET") || hasLine(reply, "903 secret")) << daemon.output();
    EXPECT_EQ(lastLine(reply), "OK cdrecord success");
}

TEST_F(DvdOverProtocol, WaitingClientSeesWriterStates) {
    daemon.addSimulatedDrive("sr0", "0,0,0");
    startDaemon();
    auto holder = client();
    EXPECT_EQ(lastLine(ask(*holder, "newSession")), "OK ");
    putFile(*holder, "a.txt", "a");
    holder->sendLine("burnSession");
    std::string line;
    while (holder->readLine(line) && line != "HINT writer reserved") {
    }
    ASSERT_EQ(line, "HINT writer reserved");
    auto waiting = client();
    EXPECT_EQ(lastLine(ask(*waiting, "newSession")), "OK ");
    putFile(*waiting, "b.txt", "b");
    waiting->sendLine("burnSession");
    bool seen = false;
    for (int i = 0; i < 50 && !seen && waiting->readLine(line, 5000); ++i)
        seen = line.rfind("199 1 ", 0) == 0 && line.find(" reserved by ") != std::string::npos &&
               line.find("@127.0.0.1 00:") != std::string::npos;
    EXPECT_TRUE(seen) << line;
    holder->sendLine("cancel");
    waiting->sendLine("cancel");
}

}  // namespace

namespace {

// Uploads that name a server file with the same content.
class UploadReuse : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.writeConfig();
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
        reference = files / "reference.bin";
        content.resize(3 * 1048576 + 17);
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>(i * 31 + i / 4093);
        writeFile(reference, content);
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    // Uploads `data` in pieces of at most 1 MiB as `name` with `ref` as the
    // reference over a connection from `source`; returns the final lines.
    // `check` runs while the connection still holds its session.
    Lines upload(const std::string& name, const std::string& data, const std::string& ref,
                 const char* source, const std::function<void()>& check) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(static_cast<uint16_t>(daemon.port));
        inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
        std::string text = "DVLP\nnewSession\nputFileStart " + name + " " + ref + "\n";
        size_t replies = 3;
        for (size_t at = 0; at < data.size(); at += 1048576) {
            const std::string piece = data.substr(at, 1048576);
            text += "putFileContinue " + std::to_string(piece.size()) + "\n" + piece;
            ++replies;
        }
        text += "putFileEnd 644 0\n";
        replies += 1;
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        std::string received;
        Lines finals;
        char piece[4096];
        while (finals.size() < replies) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 15000) <= 0)
                break;
            ssize_t n = read(fd, piece, sizeof piece);
            if (n <= 0)
                break;
            received.append(piece, static_cast<size_t>(n));
            finals.clear();
            std::istringstream in(received);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
                    finals.push_back(line);
        }
        EXPECT_EQ(finals.size(), replies) << received;
        check();
        close(fd);
        return finals;
    }

    // The uploaded file in the one session of the spool.
    std::string stored(const std::string& name) {
        RunResult found = runProgram({"/usr/bin/find", daemon.spoolDir, "-name", name});
        std::string path = found.out.substr(0, found.out.find('\n'));
        return path;
    }

    DaemonHarness daemon;
    TempDir files;
    std::string reference;
    std::string content;
};

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(UploadReuse, IdenticalFileIsLinked) {
    Lines finals = upload("same.bin", content, reference, "127.0.0.1", [&] {
        const std::string path = stored("same.bin");
        ASSERT_FALSE(path.empty()) << daemon.output();
        EXPECT_TRUE(isLink(path));
        EXPECT_TRUE(readFile(path) == content);
    });
    EXPECT_EQ(finals.back(), "OK file closed");
}

TEST_F(UploadReuse, OtherUploadsAreStoredAsTheyCame) {
    std::string lastByte = content;
    lastByte.back() = static_cast<char>(lastByte.back() + 1);
    const std::string shorter = content.substr(0, 2 * 1048576 + 5);
    writeFile(daemon.configDir + "/copy.bin", content);
    const struct {
        const char* name;
        std::string data;
        std::string ref;
        const char* source;
    } cases[] = {
        {"last.bin", lastByte, reference, "127.0.0.1"},
        {"short.bin", shorter, reference, "127.0.0.1"},
        {"remote.bin", content, reference, "127.0.0.2"},
        {"config.bin", content, daemon.configDir + "/copy.bin", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        upload(c.name, c.data, c.ref, c.source, [&] {
            const std::string path = stored(c.name);
            ASSERT_FALSE(path.empty()) << c.name << daemon.output();
            EXPECT_FALSE(isLink(path)) << c.name;
            EXPECT_TRUE(readFile(path) == c.data) << c.name;
        });
    }
}

}  // namespace
