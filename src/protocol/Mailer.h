// Runs the system's mail program: the program "mail" found on PATH, started
// directly (no shell) with the arguments "-s", the subject and the address;
// the message goes to its standard input and never onto its command line.
// Every run has a time limit; a program that has not finished by then is
// killed, so a hung mail program holds no connection or writer for longer.
#pragma once

#include <chrono>
#include <functional>
#include <string>

class Mailer {
public:
    static constexpr std::chrono::milliseconds kTimeLimit{60000};

    // Mails `message`; true when the program took all of it and exited with
    // status 0 within the time limit. Each output line of the program is
    // handed to `onLine` (for the log) before it is logged nowhere else.
    static bool send(const std::string& subject, const std::string& address,
                     const std::string& message,
                     const std::function<void(const std::string&)>& onLine = {});
    // The same on a thread of its own, so the caller waits for nothing; the
    // result is logged.
    static void sendInBackground(const std::string& subject, const std::string& address,
                                 const std::string& message);

    // For tests: the time limit, and the program run instead of "mail".
    static void setTimeLimit(std::chrono::milliseconds limit);
    static void setProgram(const std::string& program);
    // For tests: waits until no background mail runs any more.
    static void waitForBackground();
};
