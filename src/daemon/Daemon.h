// The daemon's start-up sequence and accept loop.
#pragma once

#include <memory>
#include <string>

class Config;
class ServerSocket;

class Daemon {
public:
    // Parses the command line. Returns false after printing the usage text for
    // an argument it does not know (the caller then exits with status 0).
    Daemon();
    ~Daemon();

    bool parseArguments(int argc, char** argv);

    // Runs the start-up steps and the accept loop; returns only on a fatal
    // start-up error, with the exit status to use (the message is on stderr).
    int run();

    static void printUsage(const char* programName);

    const std::string& configFile() const { return configFileName; }
    bool foreground() const { return stayInForeground; }
    bool logToStdout() const { return logOnStdout; }

private:
    int startAndServe();
    // Binding a busy port: said once on standard error and in the log, then
    // retried every second; SIGTERM ends the wait (and the daemon).
    std::unique_ptr<ServerSocket> listen(const Config& config, int port);
    // Written once the port is bound, so a second daemon that finds the
    // port busy leaves the running one's file alone.
    void writePidFile(const Config& config);
    // Removes the pid file this process wrote, if it still names it.
    void removePidFile() const;
    void switchUser();
    void logBanner();

    std::unique_ptr<ServerSocket> listener;

    std::string pidFilePath;  // empty until the pid file is written
    std::string configFileName;
    bool stayInForeground = false;
    bool logOnStdout = false;
};
