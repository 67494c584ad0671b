#include "Password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "ExitStatus.h"

namespace password {

std::string fromFile(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        throw ClientError(ExitStatus::usage, "cannot read the password file " + path);
    if (info.st_mode & 077) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw ClientError(ExitStatus::usage, "the password file " + path + " has mode " + mode +
                                                 "; it must be 0600 (chmod 600 " + path + ")");
    }
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        throw ClientError(ExitStatus::usage, "cannot read the password file " + path);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string fromPrompt(const std::string& prompt) {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw ClientError(ExitStatus::usage,
                          "no terminal to ask for the password; give --password-file FILE");
    termios saved{};
    bool restore = tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = write(tty, prompt.data(), prompt.size());
    std::string line;
    char c;
    while (read(tty, &c, 1) == 1 && c != '\n')
        line += c;
    if (restore)
        tcsetattr(tty, TCSAFLUSH, &saved);
    ignored = write(tty, "\n", 1);
    (void)ignored;
    close(tty);
    return line;
}

}  // namespace password
