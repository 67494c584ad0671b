/*
 * Starts the daemon on a temporary tree with simulated drives and talks to it over loopback TCP.
 * The constructor picks the paths, port and environment; a test then adds drives, calls
 * writeConfig and start, and ends with stop or the destructor. Drives must be added before
 * writeConfig, and changes to the environment or namespaces made before start. The pid and exit
 * status are shared state: a pid of -1 means there is no process to signal or wait for. TcpClient
 * keeps received bytes in a buffer from which whole lines are taken.
 */
#include "DaemonHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

// Tries up to 200 random ports and returns the first that can be bound. The pid in the seed gives
// test processes started in the same second different sequences. The port is not reserved after
// the return.
int freePort() {
    // Below the kernel's ephemeral range (32768 and up), so that no client
    // connection of a test running beside this one can take the port in the
    // moment between this check and the daemon's bind.
    static std::mt19937 random(static_cast<unsigned>(getpid()) ^
                               static_cast<unsigned>(time(nullptr)));
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port = range(random);
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            break;
        int on = 1;
        // Old connections in TIME_WAIT do not make a port count as taken; a listening socket still
        // does.
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Binding to all addresses also detects a port in use on just one of them.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool free = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(s);
        if (free)
            return port;
    }
    throw std::runtime_error("no free port found");
}

// Members are initialised in the order of their declaration, and `root` stands first because the
// paths are built from it.
DaemonHarness::DaemonHarness()
    : configDir(root / "etc"),
      logDir(root / "log"),
      spoolDir(root / "spool"),
      projectsDir(root / "projects"),
      exportDir(root / "export"),
      httpDir(root / "http"),
      toolsDir(root / "tools"),
      pidFile(root / "Dravnel.pid"),
      simDir(root / "sim"),
      port(freePort()),
      program(binPath("Dravnel")),
      outputFile(root / "daemon.out"),
      errorFile(root / "daemon.err") {
    for (const std::string& dir :
         {configDir, logDir, spoolDir, projectsDir, exportDir, httpDir, toolsDir, simDir})
        mkdir(dir.c_str(), 0755);
    env = {{"CONFIGDIR", configDir},
           {"LOGDIR", logDir},
           {"SPOOLDIR", spoolDir},
           {"PROJECTSDIR", projectsDir},
           {"EXPORTDIR", exportDir},
           {"HTTPDIR", httpDir},
           {"TOOLSDIR", toolsDir},
           {"pidFile", pidFile},
           {"DravnelConfig", ""},
           {"DRAVNEL_SIM_DIR", simDir},
           {"DRAVNEL_SIM_SPEED", "0"},
           // The cgi-bin scripts of the tree, never those of an installed daemon.
           {"CGIDIR", httpDir}};
    // Simulated discs are there at once; a 5 s probe would only slow the tests.
    shortenMediumPoll();
}

DaemonHarness::~DaemonHarness() {
    // SIGKILL cannot be caught, so a daemon that ignores SIGTERM does not hold up the end of a
    // test.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

RunResult DaemonHarness::simulatorControl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {binPath("sim/drivesimctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The same speed factor as the daemon's tools: a disc inserted here
    // spins up in the drive time they wait for.
    std::map<std::string, std::string> simEnv = {{"DRAVNEL_SIM_DIR", simDir}};
    if (auto speed = env.find("DRAVNEL_SIM_SPEED"); speed != env.end() && !speed->second.empty())
        simEnv[speed->first] = speed->second;
    return runProgram(argv, "", simEnv);
}

// The drive reaches the configuration only through a later writeConfig. A failing create throws,
// so a test does not go on without its drive.
void DaemonHarness::addSimulatedDrive(const std::string& name, const std::string& address,
                                      const std::string& vendor, const std::string& model) {
    std::string node = simDir + "/dev-" + name;
    std::vector<std::string> args = {"create",   name,   "--dev",  address,
                                     "--vendor", vendor, "--node", node};
    if (!model.empty()) {
        args.push_back("--model");
        args.push_back(model);
    }
    RunResult r = simulatorControl(args);
    if (r.status != 0)
        throw std::runtime_error("drivesimctl create failed: " + r.out + r.err);
    // For address "0,0,0" and name "sr0" the entry is "0,0,0(<simDir>/dev-sr0)".
    simulatedDevices.push_back(address + "(" + node + ")");
}

void DaemonHarness::writeConfig(const std::string& extraLines) {
    if (simulatedDevices.empty())
        addSimulatedDrive("sr0", "0,0,0");
    std::string devices;
    for (const std::string& d : simulatedDevices)
        devices += (devices.empty() ? "" : " ") + d;
    auto sim = [](const std::string& name) { return binPath("sim/" + name); };
    // Later lines of the same name are refused, so the caller's lines come
    // first and the defaults only fill what they leave out.
    std::string text = extraLines;
    // Adds a default unless the caller's text contains the name followed by a space or "=": with
    // "portNo = 99\n" the harness port is left out. The caller's text must end with a newline, or
    // the first default would continue its last line.
    auto line = [&text, &extraLines](const std::string& name, const std::string& value) {
        if (extraLines.find(name + " ") == std::string::npos &&
            extraLines.find(name + "=") == std::string::npos)
            text += name + " = " + value + "\n";
    };
    line("portNo", std::to_string(port));
    line("logDir", logDir);
    line("spoolDir", spoolDir);
    line("projectsDir", projectsDir);
    line("exportDir", exportDir);
    line("simulation", "on");
    line("devices", devices);
    line("cdrecordSimulationPath", sim("cdrecord-dummy"));
    line("cdrdaoSimulationPath", sim("cdrdao-dummy"));
    line("mkisofsInternalPath", sim("mkisofs"));
    line("readcdInternalPath", sim("readcd"));
    line("growisofsSimulationPath", sim("growisofs-dummy"));
    line("growisofsPath", sim("growisofs"));
    line("dvd+rw-formatSimulationPath", sim("dvd+rw-format-dummy"));
    line("dvd+rw-formatPath", sim("dvd+rw-format"));
    line("dvd+rw-mediainfoPath", sim("dvd+rw-mediainfo"));
    line("setSchedulerPath", sim("setScheduler"));
    line("verifySimulationPath", sim("Dvlverify-dummy"));
    line("verifyPath", sim("Dvlverify-dummy"));
    line("rootGatePath", binPath("DvlrootGate"));
    // An accounts file that a test wrote beforehand is kept.
    if (!fileExists(configDir + "/accounts"))
        writeFile(configDir + "/accounts", "", 0600);
    writeFile(configDir + "/config", text);
    writeRootConfig();
}

void DaemonHarness::writeRootConfig() {
    // Uses the real user and group ids; an id without an entry in the account database falls back
    // to "root".
    passwd* pw = getpwuid(getuid());
    group* gr = getgrgid(getgid());
    std::string rootText = std::string("user = ") + (pw ? pw->pw_name : "root") + "\n" +
                           "group = " + (gr ? gr->gr_name : "root") + "\n";
    writeFile(configDir + "/config-root", rootText);
}

namespace {

// In the child before exec: the private network and mount table.
bool enterPrivateNamespaces(const std::map<std::string, std::string>& files,
                            const std::vector<std::string>& dirs) {
    // The new network namespace has only a loopback interface of its own, which starts out down.
    // Creating these namespaces needs administrative rights.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return false;
    // Has to come before the other mounts: where the mount tree is shared, they would otherwise
    // spread to the rest of the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Linux ignores MS_RDONLY when a bind mount is created, so a second call has to remount it
    // read-only.
    auto readOnly = [](const std::string& target) {
        return mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) ==
               0;
    };
    for (const auto& [target, source] : files)
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            !readOnly(target))
            return false;
    // An empty tmpfs covers what the directory holds; the directory itself must exist.
    for (const std::string& dir : dirs)
        if (mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k") != 0)
            return false;
    return true;
}

}  // namespace

bool DaemonHarness::namespacesAvailable() {
    if (geteuid() != 0)
        return false;
    pid_t child = fork();
    if (child < 0)
        return false;
    // The attempt happens in a child, so the test process keeps its own namespaces. _exit skips
    // the exit handlers and stdio buffers inherited from the parent. With empty lists, no file or
    // directory is covered.
    if (child == 0)
        _exit(enterPrivateNamespaces({}, {}) ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only writes the copies and registers them; they take effect in a start with privateNamespaces
// set.
void DaemonHarness::hideSystemAccount(const std::string& name) {
    for (const std::string file : {"passwd", "group"}) {
        std::istringstream lines(readFile("/etc/" + file));
        std::string kept;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(name + ":", 0) != 0)
                kept += line + "\n";
        const std::string copy = root / ("etc-" + file);
        writeFile(copy, kept);
        replacedFiles["/etc/" + file] = copy;
    }
}

void DaemonHarness::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program, "--fg"};
    if (logToStdout)
        argv.push_back("--stdout");
    argv.insert(argv.end(), args.begin(), args.end());
    // Truncation means output() shows the latest start only.
    const int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // With one shared descriptor both streams use the same file offset, so they follow each other
    // instead of overwriting.
    const int err = separateErrors
                        ? open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                        : out;
    try {
        SpawnSetup setup{argv, "", -1, out, err, env, {}};
        if (privateNamespaces)
            setup.inChild = [this] {
                if (enterPrivateNamespaces(replacedFiles, emptiedDirs))
                    return true;
                const char text[] = "cannot enter private namespaces\n";
                // Written directly, so no text is left behind in a stdio buffer; the length leaves
                // out the terminating zero.
                ssize_t written = write(2, text, sizeof text - 1);
                (void)written;
                return false;
            };
        pid = spawnProgram(setup);
    } catch (...) {
        close(out);
        // When both streams share a descriptor it must be closed only once.
        if (err != out)
            close(err);
        throw;
    }
    // The child has its own copies, so the parent's are no longer needed.
    close(out);
    if (err != out)
        close(err);
}

bool DaemonHarness::running() {
    if (pid <= 0)
        return false;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // The status can be collected only once, so it is stored for stop. Resetting pid keeps later
    // calls from signalling a process that reuses the number.
    if (r == pid) {
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return false;
    }
    return true;
}

void DaemonHarness::signal(int sig) {
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (pid > 0)
        kill(pid, sig);
}

int DaemonHarness::stop() {
    // After running has seen the daemon end, this returns the stored status; it is -1 if no daemon
    // has ended yet.
    if (pid <= 0)
        return exitStatus;
    kill(pid, SIGTERM);
    // 200 rounds of 50 ms give the daemon about 10 s to shut down before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (!running())
            return exitStatus;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    // Gives 137, by which a test can tell a forced end from an orderly one.
    exitStatus = 128 + SIGKILL;
    return exitStatus;
}

std::string DaemonHarness::output() const {
    return readFile(outputFile);
}

std::string DaemonHarness::errors() const {
    return fileExists(errorFile) ? readFile(errorFile) : "";
}

// Searches the whole capture each time, so text printed before the call counts too.
bool DaemonHarness::waitForOutput(const std::string& needle, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look finds text that arrived during the final sleep, and gives a timeout of 0 a
    // single check.
    return output().find(needle) != std::string::npos;
}

// Retries for about 5 s while the daemon is starting. Failure does not throw; connected() is then
// false.
TcpClient::TcpClient(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return;
        // After a failed connect the state of a socket is unspecified, so each attempt gets a new
        // one.
        close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TcpClient::~TcpClient() {
    if (fd >= 0)
        close(fd);
}

void TcpClient::send(const std::string& text) {
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        // The kernel may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

TcpClient::Received TcpClient::receive(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // A client that never connected also reports timeout.
    if (left <= 0 || fd < 0)
        return Received::timeout;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0)
        return Received::timeout;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // Zero is an orderly close; errors such as a reset are reported as closed too.
    if (n <= 0)
        return Received::closed;
    buffer.append(chunk, static_cast<size_t>(n));
    return Received::data;
}

// The deadline covers the whole line, however many pieces it comes in. On failure an incomplete
// line stays in the buffer for the next call.
bool TcpClient::readLine(std::string& line, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Looks in the buffer first, since one chunk may hold several lines: "a\r\nb\n" yields "a"
        // now and "b" on the next call without touching the socket.
        size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            buffer.erase(0, nl + 1);
            return true;
        }
        if (receive(deadline) != Received::data)
            return false;
    }
}

// The timeout applies to each line, so a long reply may take longer in total. On timeout the lines
// so far are returned, and the last one then lacks the "OK" or "ERR" start.
std::vector<std::string> TcpClient::readReply(int timeoutMs) {
    std::vector<std::string> lines;
    std::string line;
    while (readLine(line, timeoutMs)) {
        lines.push_back(line);
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0)
            break;
    }
    return lines;
}

bool TcpClient::waitClosed(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (fd < 0)
        return true;
    for (;;) {
        switch (receive(deadline)) {
            case Received::data:
                // Leaves only the switch, so waiting goes on; the bytes stay in the buffer for
                // readLine.
                break;
            case Received::closed:
                return true;
            case Received::timeout:
                return false;
        }
    }
}

// Overwriting lets it run again, or over pages a test has already placed, without an exception.
void DaemonHarness::useShippedPages() {
    std::filesystem::copy(DRAVNEL_SOURCE_DIR "/share/http", httpDir,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
}

}  // namespace testsupport
