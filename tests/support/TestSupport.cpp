/*
 * Gives tests their temporary directories, files, child processes and loopback connections.
 * Programs start through spawnProgram, which prepares everything before the fork; runProgram adds
 * three pipes and a poll loop that feeds input while collecting both outputs, then reaps the
 * child. runUnprivileged forks without an exec instead and carries the check's text back through a
 * pipe. The socket helpers build on each other: httpExchange connects, writes the request and
 * reads until the peer closes or falls silent.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X's in place, so it
    // needs a writable buffer with its own terminating zero.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/dravnel-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // With an error code, a failed removal is reported in ec and ignored instead of being thrown
    // out of the destructor.
    std::filesystem::remove_all(dir, ec);
}

int spawnProgram(const SpawnSetup& setup) {
    if (setup.argv.empty())
        throw std::runtime_error("nothing to run");
    // Everything the child needs is made here: between fork and exec it only
    // moves descriptors, which is safe in a process with threads.
    std::map<std::string, std::string> variables;
    // The split is at the first equals sign, so "A=b=c" gives the name A and the value "b=c". The
    // map holds one value per name, which lets setup.env replace an inherited entry rather than
    // add a second one.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : setup.env) {
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables)
        environment.push_back(name + "=" + value);
    // These pointers lead into the strings of environment, which must not change or go away before
    // the exec.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = setup.argv;
    if (!setup.argv0.empty())
        arguments[0] = setup.argv0;
    std::vector<char*> args;
    for (std::string& argument : arguments)
        args.push_back(argument.data());
    args.push_back(nullptr);
    // The file to run stays argv[0] even when argv0 has replaced the name in arguments.
    const std::string& path = setup.argv[0];

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int given[3] = {setup.input, setup.output, setup.errors};
        // Moved above 2 first, so that one target never overwrites another source.
        int moved[3];
        // With input 5 and output 0, for example, copying 5 straight onto 0 would destroy the
        // descriptor meant for output. Copying all three sources to 3 or higher first keeps each
        // one intact until its turn.
        for (int target = 0; target < 3; ++target) {
            const int source =
                given[target] >= 0
                    ? given[target]
                    : open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            // The high copies are close-on-exec and vanish with the exec. dup2 does not pass that
            // flag on, so 0, 1 and 2 stay open in the new program.
            moved[target] = source < 0 ? -1 : fcntl(source, F_DUPFD_CLOEXEC, 3);
            if (moved[target] < 0)
                _exit(127);
        }
        for (int target = 0; target < 3; ++target)
            if (dup2(moved[target], target) < 0)
                _exit(127);
        // The hook sees the final descriptors, so anything it writes to 2 reaches setup.errors.
        // Its 126 tells a refused hook from the 127 of a failed descriptor step or exec.
        if (setup.inChild && !setup.inChild())
            _exit(126);
        execve(path.c_str(), args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::string& input,
                     const std::map<std::string, std::string>& env, const std::string& argv0) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from holding the parent's ends. If it inherited in[1], its own
    // standard input would never reach the end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    const pid_t pid = spawnProgram({argv, argv0, in[0], out[1], err[1], env, {}});
    // The parent gives up its copies of the child's ends; while it held out[1] or err[1], the
    // reads below could not see the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child may exit without reading its input. With SIGPIPE ignored, the write then fails with
    // EPIPE instead of killing the test process; the setting stays in force after the return.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // The loop closes the input only after a write, so without input it is closed here and the
    // child sees the end at once.
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    RunResult result;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd fds[3];
        int n = 0;
        int outIdx = -1, errIdx = -1, inIdx = -1;
        // Only open descriptors are polled, packed from the front of fds. An index left at -1
        // marks one that is not in this round.
        if (outOpen)
            fds[outIdx = n++] = {out[0], POLLIN, 0};
        if (errOpen)
            fds[errIdx = n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0)
            fds[inIdx = n++] = {in[1], POLLOUT, 0};
        // Sixty seconds without an event, or a failing poll, ends the collecting; what was read
        // until then is kept.
        if (poll(fds, n, 60000) <= 0)
            break;
        char buf[4096];
        // Any event counts, not just POLLIN: a hang-up without data must also lead to the read
        // that returns 0 and clears outOpen.
        if (outIdx >= 0 && fds[outIdx].revents) {
            ssize_t r = read(out[0], buf, sizeof buf);
            if (r <= 0)
                outOpen = false;
            else
                result.out.append(buf, r);
        }
        if (errIdx >= 0 && fds[errIdx].revents) {
            ssize_t r = read(err[0], buf, sizeof buf);
            if (r <= 0)
                errOpen = false;
            else
                result.err.append(buf, r);
        }
        if (inIdx >= 0 && fds[inIdx].revents) {
            ssize_t w = write(in[1], input.data() + written, input.size() - written);
            if (w > 0)
                written += w;
            // Closing after the last byte gives the child its end of input. A failed write closes
            // too, while the outputs are still read.
            if (w <= 0 || written == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by SIGKILL, signal 9, is reported as 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string makeIsoImage(const std::string& dir, const std::string& name, const std::string& readme,
                         size_t bigSize) {
    const std::string tree = dir + "/" + name + ".tree";
    std::filesystem::create_directories(tree);
    writeFile(tree + "/readme.txt", readme);
    // i * 13 alone would repeat every 256 bytes; the i / 509 term shifts the pattern after each
    // 509 bytes. Byte 1 is 13, and byte 509 is 6617 + 1 = 6618, cut to 218.
    std::string big(bigSize, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 13 + i / 509);
    writeFile(tree + "/big.bin", big);
    const std::string image = dir + "/" + name;
    RunResult made = runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, tree});
    EXPECT_EQ(made.status, 0) << made.err;
    return image;
}

void writeFile(const std::string& path, const std::string& content, int mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // The stream is closed by now, so the content is written out. chmod sets the mode exactly,
    // whatever the umask took away at creation, and also on a file that existed before.
    chmod(path.c_str(), mode);
}

bool waitForFileText(const std::string& path, const std::string& needle, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The file is looked at before the clock, so even a timeout of 0 gets one look.
        if (fileExists(path) && readFile(path).find(needle) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool fileExists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &st) == 0;
}

std::string binPath(const std::string& name) {
    return std::string(DRAVNEL_BIN_DIR) + "/" + name;
}

std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "a:b", start takes the values 0 and 2 and then 4, which is past the size of 3 and ends
    // the search.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

std::string runUnprivileged(const std::function<std::string()>& check,
                            const std::vector<std::string>& dirs) {
    // Without root the check runs right here, in the test's own process, and dirs keep their
    // modes.
    if (geteuid() != 0)
        return check();
    for (const std::string& dir : dirs)
        if (chmod(dir.c_str(), 0777) != 0)
            return "cannot open " + dir + " for everyone";
    int result[2];
    if (pipe(result) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        close(result[0]);
        const uid_t nobody = 65534;
        std::string text;
        // The user changes last: once setuid has given up root, the groups could no longer be
        // changed.
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            text = "cannot become nobody";
        else
            text = check();
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(result[1], text.data() + done, text.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and stdio buffers copied from the test process, which
        // would otherwise run or be flushed twice.
        _exit(0);
    }
    // The read loop ends only when no writer is left, so the parent's copy must go first. Reading
    // comes before waitpid because a text larger than the pipe would block the child until someone
    // reads.
    close(result[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(result[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(result[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the unprivileged check did not end normally (status " + std::to_string(status) +
               ")";
    return text;
}

int connectToLoopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string readUntilClosed(int fd, int silenceMs) {
    std::string answer;
    pollfd p{fd, POLLIN, 0};
    char block[4096];
    ssize_t n;
    // The limit applies to each wait, not to the whole answer: with 15000 ms, a peer that sends
    // something every ten seconds is read on and on.
    while (poll(&p, 1, silenceMs) > 0 && (n = read(fd, block, sizeof block)) > 0)
        answer.append(block, static_cast<size_t>(n));
    return answer;
}

std::string httpExchange(int port, const std::string& request) {
    const int fd = connectToLoopback(port);
    if (fd < 0)
        return "";
    std::string answer;
    // A short write counts as a failure and leaves the answer empty.
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
        answer = readUntilClosed(fd);
    close(fd);
    return answer;
}

}  // namespace testsupport
