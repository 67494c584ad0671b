#include "accounts/PasswordTool.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "accounts/Accounts.h"
#include "foundation/Exception.h"

namespace {

// Switches the terminal's echo off for its lifetime and restores it after.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd(fd) {
        // With a pipe or file as input active stays false, so the destructor changes nothing and
        // prints no line feed.
        if (!isatty(fd) || tcgetattr(fd, &saved) != 0)
            return;
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also discards input typed before the echo went off.
        active = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (!active)
            return;
        tcsetattr(fd, TCSAFLUSH, &saved);
        // The typed line end was not echoed either.
        fputc('\n', stdout);
        fflush(stdout);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd;
    struct termios saved {};
    bool active = false;
};

enum class Tool { Passwd, Useradd, Userdel };

int usage(const char* program, int status) {
    printf("Usage: %s <userid>\n", program);
    fflush(stdout);
    return status;
}

// The message of a failed accounts operation on standard output, and 1.
int failure(const Exception& e) {
    printf("%s\n", e.message.cstr());
    fflush(stdout);
    return 1;
}

int listAccounts() {
    try {
        Accounts accounts(PasswordTool::accountsPath());
        for (const std::string& id : accounts.listIds())
            printf("%s\n", id.c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return failure(*e);
    }
    fflush(stdout);
    return 0;
}

int removeAccount(const char* user) {
    try {
        Accounts accounts(PasswordTool::accountsPath());
        {
            std::lock_guard<std::mutex> guard(accounts.getMutex());
            char form[1024], email[1024];
            accounts.getByID(user, form, email, sizeof form);
            if (!form[0])
                throw new Exception("Unknown user.");
        }
        accounts.removeAccount(user);
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return failure(*e);
    }
    return 0;
}

int runTool(Tool tool, int argc, char** argv) {
    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    if (argc < 2)
        return usage(program, 1);
    const char* user = argv[1];
    if (strcmp(user, "--help") == 0 || strcmp(user, "-h") == 0) {
        usage(program, 0);
        if (tool == Tool::Useradd)
            printf("       %s --list\n", program);
        fflush(stdout);
        return 0;
    }
    if (tool == Tool::Useradd && strcmp(user, "--list") == 0)
        return argc == 2 ? listAccounts() : usage(program, 1);
    // No user name starts with "-": an option this tool does not know.
    if (user[0] == '-')
        return usage(program, 1);
    if (!*user) {
        printf("Empty user name.\n");
        fflush(stdout);
        return 1;
    }
    if (tool == Tool::Userdel)
        return removeAccount(user);
    // A prompt only for someone typing; a script's pipe gets none.
    if (isatty(STDIN_FILENO)) {
        printf(tool == Tool::Passwd ? "Enter new password for %s: " : "Enter password for %s: ",
               user);
        fflush(stdout);
    }
    std::string password = PasswordTool::readPassword();
    if (password.size() > Accounts::kMaxPasswordLength) {
        // Logins count the same characters, so the cut password is the one that works.
        explicit_bzero(password.data() + Accounts::kMaxPasswordLength,
                       password.size() - Accounts::kMaxPasswordLength);
        password.resize(Accounts::kMaxPasswordLength);
        fprintf(stderr, "The password was cut to its first %zu characters.\n",
                Accounts::kMaxPasswordLength);
        fflush(stderr);
    }
    // An empty password would open the account to anyone.
    if (password.empty()) {
        printf("Empty password.\n");
        fflush(stdout);
        return 1;
    }
    try {
        Accounts accounts(PasswordTool::accountsPath());
        const std::string form = Accounts::storedForm(password.c_str());
        if (tool == Tool::Passwd)
            accounts.setPassword(user, form.c_str());
        else
            accounts.addAccount(user, form.c_str(), "");
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return failure(*e);
    }
    return 0;
}

}  // namespace

int PasswordTool::runPasswdTool(int argc, char** argv) {
    return runTool(Tool::Passwd, argc, argv);
}

int PasswordTool::runUseraddTool(int argc, char** argv) {
    return runTool(Tool::Useradd, argc, argv);
}

int PasswordTool::runUserdelTool(int argc, char** argv) {
    return runTool(Tool::Userdel, argc, argv);
}

std::string PasswordTool::accountsPath() {
    const char* dir = getenv("CONFIGDIR");
    if (!dir || !*dir)
        return "/etc/Dravnel/accounts";
    std::string path(dir);
    // Stops at one character to keep the root directory: "/etc/x//" gives "/etc/x/accounts" and
    // "/" gives "/accounts".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path != "/")
        path += "/";
    return path + "accounts";
}

std::string PasswordTool::readPassword() {
    EchoOff echoOff(STDIN_FILENO);
    std::string password;
    // Byte by byte, so nothing past the line is consumed; beyond kMaxLineKept
    // characters the rest of the line is read and dropped.
    for (;;) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        if (password.size() < kMaxLineKept)
            password += c;
    }
    return password;
}
