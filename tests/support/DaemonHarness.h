// Runs the built daemon in the foreground on a private tree: configuration,
// log, spool, project and export directories below one temporary directory,
// a free loopback port, the log on standard output captured in a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class DaemonHarness {
public:
    DaemonHarness();
    ~DaemonHarness();  // stops the daemon if it still runs
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    // Writes the main configuration file: the port and the directories of the
    // tree, simulation mode with the drive simulator's programs and the
    // simulated drives (one default drive when none was added), then
    // `extraLines`, which may override any of these. The root file names the
    // current user and group.
    void writeConfig(const std::string& extraLines = "");
    // Creates a simulated drive (drivesimctl create) with its device node in
    // the tree; it is listed in the `devices` item of writeConfig.
    void addSimulatedDrive(const std::string& name, const std::string& address,
                           const std::string& vendor = "DRAVNEL", const std::string& model = "");
    // Runs drivesimctl with the tree's simulator state directory and the
    // daemon's speed factor.
    RunResult simulatorControl(const std::vector<std::string>& args);
    // Writes only the root file (the current user and group).
    void writeRootConfig();

    // Starts Dravnel --fg --stdout (plus `args`) with the tree's environment;
    // without --stdout when logToStdout is false (the log goes to logDir/log).
    void start(const std::vector<std::string>& args = {});
    // SIGTERM, then waits; returns the exit status (128 + signal when killed).
    int stop();
    // Sends a signal to the running daemon.
    void signal(int sig);
    bool running();

    // The daemon's wait for a disc probes every `milliseconds` instead of
    // every 5 s (set before start). Every harness starts with 100 ms; a test
    // of the real interval erases DRAVNEL_MEDIUM_POLL_MS from `env`.
    void shortenMediumPoll(int milliseconds = 100) {
        env["DRAVNEL_MEDIUM_POLL_MS"] = std::to_string(milliseconds);
    }

    // Waits until the captured output contains `needle`.
    bool waitForOutput(const std::string& needle, int timeoutMs = 30000);
    std::string output() const;
    // What the daemon wrote to standard error, when separateErrors was set
    // before start (otherwise it is part of output()).
    std::string errors() const;
    bool separateErrors = false;

    std::string path(const std::string& name) const { return root / name; }
    // Puts the shipped web documents (share/http) into httpDir.
    void useShippedPages();

    TempDir root;
    std::string configDir, logDir, spoolDir, projectsDir, exportDir, httpDir, toolsDir;
    std::string pidFile;
    std::string simDir;
    std::vector<std::string> simulatedDevices;  // "address(node)" entries
    int port;
    // Extra environment for the daemon (an empty value removes a variable).
    std::map<std::string, std::string> env;
    // The daemon program start runs: the built one, or an installed copy.
    std::string program;
    bool logToStdout = true;
    // Runs the daemon in namespaces of its own (needs root): a network with
    // nothing else on it, so the default port is its own, and a private mount
    // table in which `replacedFiles` (target, source) are covered read-only by
    // the source and `emptiedDirs` by an empty read-only directory. So a test
    // of the defaults sees the same machine whether Dravnel is installed on it
    // or not. A child that cannot set this up exits with status 126.
    bool privateNamespaces = false;
    std::map<std::string, std::string> replacedFiles;
    std::vector<std::string> emptiedDirs;
    // Whether privateNamespaces can work here (root, namespaces, mounts).
    static bool namespacesAvailable();
    // Makes `replacedFiles` hide the system account `name`: copies of
    // /etc/passwd and /etc/group without its lines.
    void hideSystemAccount(const std::string& name);
    pid_t pid = -1;
    int exitStatus = -1;

private:
    std::string outputFile;
    std::string errorFile;
};

// A loopback TCP client with line reading under a timeout.
class TcpClient {
public:
    explicit TcpClient(int port);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connected() const { return fd >= 0; }
    void send(const std::string& text);
    void sendLine(const std::string& line) { send(line + "\n"); }
    // One line without its line end; false on timeout or end of stream. The
    // generous default leaves room for a slow start-up check on a loaded machine.
    bool readLine(std::string& line, int timeoutMs = 15000);
    // Reads lines until one starts with "OK" or "ERR"; returns all of them.
    std::vector<std::string> readReply(int timeoutMs = 15000);
    // True when the peer closed the connection within the timeout.
    bool waitClosed(int timeoutMs = 15000);
    int descriptor() const { return fd; }

private:
    enum class Received { data, closed, timeout };
    // Waits until the deadline for bytes and adds them to the buffer.
    Received receive(std::chrono::steady_clock::time_point deadline);

    int fd = -1;
    std::string buffer;
};

// A port that was free a moment ago, chosen below the ephemeral range.
int freePort();

}  // namespace testsupport
