/*
 * Runs an outside program as a child and carries its input, output and exit status. Arguments,
 * environment and recording target are gathered first; start then makes the pipes, builds the
 * memory the child will need, forks, and leaves the parent with its own pipe ends and a line
 * reader. Lines go from the reader through record to the caller, while bulk data can use the raw
 * descriptors instead. pid and result hold the state: both are -1 at first, pid is set by the
 * fork, and result is set once by getResult, after which no further signal is sent to that pid.
 */
#include "foundation/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/PollWait.h"
#include "foundation/String.h"

namespace {

// One slot stays free for the null pointer that ends argv: 256 - 1 = 255 strings, the program
// included.
constexpr int kMaxFilledSlots = Process::kArgSlots - 1;
constexpr const char kMarkerSubdir[] = "/childs/";
constexpr const char kCancelFilePrefix[] = "/tmp/Dvlcancel-";

void closeFd(int& fd) {
    if (fd >= 0)
        close(fd);
    // The -1 makes a second close harmless; otherwise it could hit an unrelated descriptor that
    // had been given the same number.
    fd = -1;
}

void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// What the child needs, prepared before the fork: in a threaded daemon the
// child may only make async-signal-safe calls until it executes the program.
struct ChildPlan {
    // The pointers refer to vectors that are local to start or belong to the Process; the child
    // sees its own copy of them after the fork.
    char* const* argv;
    char* const* envp;
    const char* workDir;  // null: stay where the daemon is
    char* markerPath;     // "<logDir>/childs/" with room for the pid; null: no markers
    size_t markerPrefixLength;
    int input;            // becomes descriptor 0
    int output;           // becomes descriptor 1
    int error;            // becomes descriptor 2; -1: the output pipe
    long maxDescriptors;  // for closing descriptors when close_range is missing
};

// Writes the digits of a non-negative value without a closing zero byte and returns their count.
// They arise last first and are then reversed: 407 gives '7', '0', '4' and ends as "407",
// returning 3. Used because the child may not call printf functions.
size_t formatDecimal(char* out, long value) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

// Cuts the path at each slash in turn, so the buffer must be writable: "/a/b/12" makes "/a" and
// then "/a/b". The result of mkdir is ignored because the directories usually exist already.
void makeParentsInChild(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p == '/') {
            *p = '\0';
            mkdir(path, 0700);
            *p = '/';
        }
    }
}

// The steps add up in the file, so its last digit shows how far the child came: ending at 4 means
// the program was executed, 5 that execvpe returned.
void writeMarker(int fd, char step) {
    if (fd < 0)
        return;
    const char text[2] = {step, '\n'};
    ssize_t ignored = write(fd, text, sizeof text);
    (void)ignored;
}

// Moves a descriptor that would be overwritten by the redirections above 2.
int aboveStandard(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Closes first to last inclusive; an empty range is allowed. When close_range fails, the loop
// stops at the descriptor limit, since last may be ~0U.
void closeRange(unsigned first, unsigned last, long maxDescriptors) {
    if (first > last)
        return;
    if (close_range(first, last, 0) == 0)
        return;
    long end = std::min<long>(last, maxDescriptors - 1);
    for (long fd = first; fd <= end; ++fd)
        close(static_cast<int>(fd));
}

// Takes the child from the fork to the program and never returns. The order matters: the
// redirections come before the closing of descriptors, which would otherwise take the pipe ends
// away.
[[noreturn]] void runChild(const ChildPlan& plan) {
    // The daemon blocks its asynchronous signals and ignores SIGPIPE; a tool
    // gets the ordinary signal behaviour, so SIGTERM and a closed pipe stop it.
    sigset_t none;
    sigemptyset(&none);
    // A blocked mask and an ignored signal both survive exec, so they have to be undone here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);

    int marker = -1;
    if (plan.markerPath) {
        size_t n = plan.markerPrefixLength;
        n += formatDecimal(plan.markerPath + n, getpid());
        plan.markerPath[n] = '\0';
        makeParentsInChild(plan.markerPath);
        int fd = open(plan.markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        marker = aboveStandard(fd);
        writeMarker(marker, '1');
    }

    // All sources are moved above 2 before the first dup2. If the output pipe were descriptor 0,
    // putting the input there would destroy it. dup2 also leaves close-on-exec off on its copies,
    // so 0 to 2 stay open in the program.
    int input = aboveStandard(plan.input);
    int output = aboveStandard(plan.output);
    int error = plan.error >= 0 ? aboveStandard(plan.error) : output;
    dup2(input, 0);
    dup2(output, 1);
    dup2(error, 2);
    writeMarker(marker, '2');

    // Every pipe side, and every other descriptor of the daemon (client
    // sockets, log files), stays out of the tool. The marker file closes on exec.
    if (marker > 3)
        closeRange(3, static_cast<unsigned>(marker - 1), plan.maxDescriptors);
    // The marker is left out of the closing so that later steps can still be written: with marker
    // 7, the ranges are 3 to 6 and 8 upwards. Without a marker, everything from 3 is closed.
    closeRange(marker >= 3 ? static_cast<unsigned>(marker + 1) : 3, ~0U, plan.maxDescriptors);
    writeMarker(marker, '3');

    if (plan.workDir && chdir(plan.workDir) != 0)
        _exit(129);
    writeMarker(marker, '4');
    // Returns only on failure, which the parent then sees as exit code 128.
    execvpe(plan.argv[0], plan.argv, plan.envp);
    writeMarker(marker, '5');
    if (marker >= 0)
        close(marker);
    // _exit skips the exit handlers and stdio buffers copied from the daemon, which must not run
    // or be flushed a second time.
    _exit(128);
}

}  // namespace

// HOME for the children (the configuration's homeDir); guarded by homeLock,
// a leaf lock.
std::mutex homeLock;
std::optional<std::string> childHome;

// The first element always exists, if only as an empty string; program() and commandLineText rely
// on it.
Process::Process(const char* program) {
    args.emplace_back(program ? program : "");
}

Process::~Process() {
    // A pid with no result is a child not yet waited for, so its number cannot have been reused
    // and the signal reaches the right process. getResult then reaps it.
    if (pid != -1 && result == -1) {
        kill(pid, SIGKILL);
        getResult();
    }
    Log::instance().debug("Process", "~Process() %s %d result = %d", program(), pid, result);
    closeRecordingFile();
    reader.reset();
    for (int* fd : {&stdinPipe[0], &stdinPipe[1], &stdoutPipe[0], &stdoutPipe[1], &stderrPipe[0],
                    &stderrPipe[1]})
        closeFd(*fd);
}

void Process::setEnvironment(const std::string& name, const std::string& value) {
    // A name is kept once and the last value wins; start merges the list into the inherited
    // environment.
    for (auto& entry : extraEnvironment) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    extraEnvironment.emplace_back(name, value);
}

void Process::setChildHome(std::optional<std::string> home) {
    std::lock_guard<std::mutex> guard(homeLock);
    childHome = std::move(home);
}

std::string Process::textSetting(const char* item) {
    if (strcmp(item, "debug") == 0)
        return Log::instance().getDebugTopics();
    if (strcmp(item, "logDir") == 0)
        return Log::instance().getLogDir();
    throw new Exception("%s does not exist", item);
}

int Process::intSetting(const char* item) {
    if (strcmp(item, "logLevel") == 0)
        return Log::instance().getLogLevel();
    throw new Exception("%s does not exist", item);
}

void Process::addSlot(const char* text) {
    // Checked before anything is added, so the vector is unchanged when this throws.
    if (static_cast<int>(args.size()) >= kMaxFilledSlots)
        throw new Exception("Process::addArg: to many args");
    args.emplace_back(text);
}

void Process::addArg(const char* format, ...) {
    char text[kMaxArgLength + 1];
    va_list values;
    va_start(values, format);
    // Longer text is cut at 1023 characters without an error.
    vsnprintf(text, sizeof text, format, values);
    va_end(values);
    addSlot(text);
}

void Process::addArg(String* text) {
    // Ownership is taken before addSlot, so the String is deleted even when that throws. A null
    // String adds an empty argument.
    std::unique_ptr<String> owned(text);
    addSlot(owned ? owned->cstr() : "");
}

// Quotes have no meaning here: a "b c" gives three words. When the slots run out midway, the words
// before that stay added.
void Process::addArgs(const char* text) {
    if (!text)
        return;
    const char* p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* wordStart = p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
        if (p > wordStart)
            addSlot(std::string(wordStart, p).c_str());
    }
}

void Process::setInput(int fd) {
    // A negative descriptor changes nothing, and start will make a pipe as usual.
    if (fd < 0)
        return;
    closeFd(stdinPipe[0]);
    stdinPipe[0] = fd;
    inputSupplied = true;
}

void Process::closeRecordingFile() {
    if (recordingFile)
        fclose(recordingFile);
    recordingFile = nullptr;
}

void Process::setLogFile(const char* name) {
    closeRecordingFile();
    // A missing name, a low log level or a file that cannot be opened all lead to the main log.
    // Without any call to this method, lines are not recorded at all.
    if (name && *name && intSetting("logLevel") > 9) {
        makeParentDirectories(name);
        recordingFile = fopen(name, "we");
        if (recordingFile) {
            recording = Recording::File;
            return;
        }
    }
    recording = Recording::MainLog;
}

std::vector<std::string> Process::commandLineText() const {
    std::vector<std::string> lines;
    lines.push_back("Process: \"" + args[0] + "\"");
    for (size_t i = 1; i < args.size(); ++i) {
        // One space less from 10 on keeps the colons of one- and two-digit numbers in the same
        // column.
        std::string indent(i < 10 ? 7 : 6, ' ');
        lines.push_back(indent + std::to_string(i) + ": \"" + args[i] + "\"");
    }
    return lines;
}

void Process::logCommandLine() {
    for (const std::string& line : commandLineText())
        Log::instance().log(4, line);
}

// Does all allocation and locking before the fork, because another thread might hold the heap's
// lock at that moment and the child could then never get it.
void Process::start(const char* workDir, bool separateError) {
    if (!inputSupplied && pipe2(stdinPipe, O_CLOEXEC) != 0)
        throw new Exception("outPipe failed");
    if (pipe2(stdoutPipe, O_CLOEXEC) != 0)
        throw new Exception("inPipe failed");
    if (outputPipeBytes > 0)
        (void)fcntl(stdoutPipe[0], F_SETPIPE_SZ, outputPipeBytes);  // refused: default size
    if (separateError && pipe2(stderrPipe, O_CLOEXEC) != 0)
        throw new Exception("errPipe failed");

    const bool markers = textSetting("debug").find("Process::start") != std::string::npos;
    std::string logDir = textSetting("logDir");
    if (logDir.size() > static_cast<size_t>(kMaxArgLength))
        logDir.resize(kMaxArgLength);

    // argv points into the strings of args, which therefore must not change before the fork.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The child's environment: the daemon's, with HOME as configured. The
    // daemon never changes its own environment once threads run.
    std::optional<std::string> home;
    {
        std::lock_guard<std::mutex> guard(homeLock);
        home = childHome;
    }
    // Tells whether an inherited entry gives way to a configured one. The check for '=' after the
    // name keeps LANG from also removing LANGUAGE=en.
    auto replaced = [&](const char* entry) {
        if (home && strncmp(entry, "HOME=", 5) == 0)
            return true;
        for (const auto& [name, value] : extraEnvironment)
            if (strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=')
                return true;
        return false;
    };
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!replaced(*entry))
            environment.emplace_back(*entry);
    }
    if (home)
        environment.push_back("HOME=" + *home);
    for (const auto& [name, value] : extraEnvironment)
        environment.push_back(name + "=" + value);
    // Pointers are taken only once the environment is complete; a further push_back could move the
    // strings.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<char> markerPath;
    if (markers) {
        std::string prefix = logDir + kMarkerSubdir;
        markerPath.assign(prefix.begin(), prefix.end());
        // The 24 extra bytes hold the pid's digits and the closing zero byte, which the child
        // fills in itself since the pid is known only there.
        markerPath.resize(prefix.size() + 24, '\0');
    }

    ChildPlan plan{};
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.workDir = workDir;
    plan.markerPath = markers ? markerPath.data() : nullptr;
    plan.markerPrefixLength = logDir.size() + strlen(kMarkerSubdir);
    plan.input = stdinPipe[0];
    plan.output = stdoutPipe[1];
    plan.error = separateError ? stderrPipe[1] : -1;
    long openMax = sysconf(_SC_OPEN_MAX);
    plan.maxDescriptors = openMax > 0 ? openMax : 1024;

    pid_t child = fork();
    if (child < 0)
        throw new Exception("fork failed");
    if (child == 0)
        runChild(plan);

    pid = child;
    Log::instance().debug("Process", "start() %s %d", program(), pid);
    // The parent must give up the child's ends: while it held the write end of the output pipe,
    // its reader would never see end of output.
    closeFd(stdinPipe[0]);
    closeFd(stdoutPipe[1]);
    closeFd(stderrPipe[1]);
    int lineSource = separateError ? stderrPipe[0] : stdoutPipe[0];
    reader.reset(new (std::nothrow) LineReader(lineSource));
    if (!reader)
        throw new Exception("open inStream failed");
}

void Process::record(const char* line) {
    switch (recording) {
        case Recording::File:
            fputs(line, recordingFile);
            fputc('\n', recordingFile);
            // Flushed line by line, so the file is current even while the child still runs.
            fflush(recordingFile);
            break;
        case Recording::MainLog:
            Log::instance().logf(5, "S%05d %s", pid, line);
            break;
        case Recording::None:
            break;
    }
}

const char* Process::nextLine(int timeoutSeconds) {
    if (!reader)
        return nullptr;
    const char* line = reader->readLine(timeoutSeconds);
    if (!line)
        return nullptr;
    record(line);
    return line;
}

bool Process::hasBufferedLine() {
    return reader && reader->hasLine();
}

int Process::run() {
    start(nullptr, false);
    // Reading to the end before waiting keeps the child from blocking on a full pipe.
    while (nextLine(0)) {
    }
    return getResult();
}

int Process::getResult() {
    Log::instance().debug("Process", "getResult() %d %d", pid, result);
    // A child can be waited for only once, so the first result is kept and later calls return it;
    // before start it is -1.
    if (pid == -1 || result != -1)
        return result;

    // No more lines are read; a child still writing sees a closed pipe
    // instead of blocking the wait below.
    if (reader) {
        // The descriptor is asked for while the reader still exists, and only the pipe it was
        // reading is closed.
        int source = reader->descriptor();
        reader.reset();
        if (source == stdoutPipe[0])
            closeFd(stdoutPipe[0]);
        if (source == stderrPipe[0])
            closeFd(stderrPipe[0]);
    }

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);

    if (waited < 0)
        result = 256;
    else if (WIFEXITED(status))
        result = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result = 1000 + WTERMSIG(status);
    else
        result = 257;
    return result;
}

void Process::cancel() {
    if (pid == -1 || result != -1)
        return;
    Log& log = Log::instance();
    log.logf(5, "kill %d", pid);
    int sent = kill(pid, SIGTERM);
    // Saved at once, since the logging that follows may change errno.
    int error = errno;
    log.logf(5, "kill %d = %d", pid, sent);
    if (sent == 0)
        return;

    char text[256];
    log.logf(5, "kill %d %s", error, strerror_r(error, text, sizeof text));
    // A privileged child watches for this file. Never follow a link planted
    // under the predictable name; an existing file already says the same.
    std::string name = kCancelFilePrefix + std::to_string(pid);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

void Process::terminate() {
    if (pid == -1 || result != -1)
        return;
    kill(pid, SIGTERM);
    getResult();
}

int Process::releaseOutput() {
    const int fd = stdoutPipe[0];
    // Forgetting the descriptor leaves the caller as its owner; the destructor will not close it.
    stdoutPipe[0] = -1;
    return fd;
}

void Process::closeInput() {
    closeFd(stdinPipe[1]);
}

void Process::closeOutput() {
    // The reader goes first when it uses this descriptor, and nextLine returns null from then on.
    if (reader && reader->descriptor() == stdoutPipe[0])
        reader.reset();
    closeFd(stdoutPipe[0]);
}

// The special codes are tested before the general range, so a program that itself exits with 128
// is described as not executable. 256 and 257 reach the last line.
std::string Process::describeResult(int result) {
    if (result == 0)
        return "ended normally";
    if (result > 1000)
        return "killed by signal " + std::to_string(result - 1000);
    if (result == 128)
        return "could not be executed";
    if (result == 129)
        return "could not enter its working directory";
    if (result > 0 && result < 256)
        return "exited with status " + std::to_string(result);
    if (result < 0)
        return "was not waited for";
    return "ended in an unknown way";
}

ssize_t Process::writeInput(const void* data, size_t length) {
    if (stdinPipe[1] >= 0)
        setNonBlocking(stdinPipe[1]);
    return write(stdinPipe[1], data, length);
}

// The limit applies to each wait, not to the whole transfer: every time the pipe takes some bytes,
// the next wait starts afresh.
bool Process::writeAllInput(const char* data, size_t length, int timeoutSeconds) {
    const long long waitMs =
        timeoutSeconds > 0 ? timeoutSeconds * LineReader::getTimeoutUnit().count() : -1;
    size_t done = 0;
    while (done < length) {
        if (stdinPipe[1] < 0)
            return false;
        ssize_t n = writeInput(data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Only a full pipe is worth waiting for; other errors, such as a closed reading end,
        // finish the transfer.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        // A failed poll is not reported here; the next write shows the actual error.
        if (PollWait::wait(stdinPipe[1], POLLOUT, waitMs) == PollWait::Result::TimedOut)
            throw new Exception("timeout");
    }
    return true;
}

// With no data ready this returns -1 and EAGAIN instead of blocking; 0 means end of output.
ssize_t Process::readOutput(void* data, size_t length) {
    if (stdoutPipe[0] >= 0)
        setNonBlocking(stdoutPipe[0]);
    return read(stdoutPipe[0], data, length);
}

void Process::waitForIO() {
    pollfd entries[2];
    nfds_t n = 0;
    if (stdoutPipe[0] >= 0)
        entries[n++] = {stdoutPipe[0], POLLIN, 0};
    if (stdinPipe[1] >= 0)
        entries[n++] = {stdinPipe[1], POLLOUT, 0};
    // With no entries and no time limit, poll would sleep until a signal came.
    if (n == 0)
        return;
    while (poll(entries, n, -1) < 0 && errno == EINTR) {
    }
}
