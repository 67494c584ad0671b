// The programs the daemon starts get their standard descriptors and nothing
// else of the daemon's: no listening port, client connection, log, pipe of
// another tool or file being read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;

namespace {

// A stand-in for `real` that lists the descriptors it was started with, as a
// child of its own (which inherits exactly those but for close-on-exec ones),
// into `listings`, then runs `real` in its place.
std::string fdListingWrapper(const std::string& dir, const std::string& name,
                             const std::string& real, const std::string& listings) {
    const std::string path = dir + "/" + name;
    writeFile(path,
              "#!/bin/sh\n"
              "/bin/ls -l /proc/self/fd > " +
                  listings + "/" + name + "-$$ 2>&1\n" + "exec " + real + " \"$@\"\n",
              0755);
    return path;
}

// The descriptors above 2 in one listing, other than the one ls reads its
// own descriptor directory through.
std::vector<std::string> extraDescriptors(const std::string& listing) {
    std::vector<std::string> extra;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos)
            continue;
        const size_t start = line.rfind(' ', arrow - 1) + 1;
        const int number = std::stoi(line.substr(start, arrow - start));
        const std::string target = line.substr(arrow + 4);
        if (number > 2 && !(target.starts_with("/proc/") && target.ends_with("/fd")))
            extra.push_back(line.substr(start));
    }
    return extra;
}

TEST(ChildDescriptors, ToolsSeeOnlyTheirStandardDescriptors) {
    DaemonHarness daemon;
    const std::string wrappers = daemon.path("wrappers"), listings = daemon.path("listings");
    ASSERT_TRUE(std::filesystem::create_directories(wrappers));
    ASSERT_TRUE(std::filesystem::create_directories(listings));
    const std::string cdrecord =
        fdListingWrapper(wrappers, "cdrecord", binPath("sim/cdrecord-dummy"), listings);
    const std::string mkisofs =
        fdListingWrapper(wrappers, "mkisofs", binPath("sim/mkisofs"), listings);
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.env["DRAVNEL_SIM_SPEED"] = "0";
    daemon.logToStdout = false;  // the log file is open all the time
    daemon.writeConfig("logLevel = 5\nejectOnReservation = off\ncdrecordSimulationPath = " +
                       cdrecord + "\nmkisofsInternalPath = " + mkisofs + "\n");
    daemon.start();
    ASSERT_TRUE(waitForFileText(daemon.logDir + "/log", "uid = ", 30000)) << daemon.output();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});

    // A burn while a second client is connected: the image builder feeds
    // cdrecord through a pipe, and the sockets of both clients are open.
    auto idle = protocolClient(daemon.port);
    auto c = protocolClient(daemon.port);
    EXPECT_EQ(lastLine(ask(*c, "newSession")), "OK ");
    EXPECT_EQ(lastLine(ask(*c, "putFile a.txt 6 644 0", "hello\n")), "OK file stored");
    ASSERT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();

    int cdrecordRuns = 0, mkisofsRuns = 0;
    for (const auto& entry : std::filesystem::directory_iterator(listings)) {
        const std::string name = entry.path().filename().string();
        (name.starts_with("cdrecord") ? cdrecordRuns : mkisofsRuns)++;
        const std::string listing = readFile(entry.path().string());
        EXPECT_EQ(extraDescriptors(listing), std::vector<std::string>{}) << name << ":\n"
                                                                         << listing;
    }
    EXPECT_GT(cdrecordRuns, 1);
    EXPECT_GT(mkisofsRuns, 0);
}

}  // namespace
