// The daemon's start-up sequence and accept loop.
#pragma once

#include <memory>
#include <string>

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
    void writePidFile();
    void switchUser();
    void logBanner();

    std::unique_ptr<ServerSocket> listener;

    std::string configFileName;
    bool stayInForeground = false;
    bool logOnStdout = false;
};
