#include "daemon/Daemon.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "audio/AudioSupport.h"
#include "config/Config.h"
#include "daemon/BrowserJobs.h"
#include "daemon/Dravnel.h"
#include "daemon/ServiceNotify.h"
#include "daemon/SignalHandlers.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/ServerSocket.h"
#include "foundation/StringBuffer.h"
#include "foundation/Thread.h"
#include "foundation/Version.h"
#include "protocol/Connection.h"
#include "protocol/LiveSessions.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Store.h"
#include "protocol/TimeText.h"
#include "web/Status.h"

namespace {

// A start-up failure before the log is open: told on standard error, and the
// process ends with a non-zero status.
class StartupError {
public:
    explicit StartupError(std::string text) : message(std::move(text)) {}
    std::string message;
};

// Where the administrator must name the daemon's user or group: the root
// file that was read, or why it was not.
std::string whereToName(const Config& config, const char* what) {
    if (config.rootFileUnread.empty())
        return std::string(" (name an existing ") + what + " in " + config.rootFile() + ")";
    return " (the root file " + config.rootFile() + " was never read, " + config.rootFileUnread +
           ")";
}

// A configuration error recorded while loading is told before anything that
// follows from it, such as an unknown user, ends start-up.
void reportLoadError(const Config& config) {
    std::string error;
    {
        std::lock_guard<std::mutex> guard(config.errorLock);
        if (config.errorLevel <= 99)
            return;
        error = config.errorText.str();
    }
    fprintf(stderr, "%s: configuration error: %s\n", version::kName, error.c_str());
    // --config names the main file only; the other files stay in the
    // configuration directory.
    const std::string mainFile = config.configFile.str();
    const size_t slash = mainFile.rfind('/');
    const std::string mainDir = slash == std::string::npos ? "." : mainFile.substr(0, slash);
    if (mainDir != config.configDir.str())
        fprintf(stderr,
                "%s: the configuration directory is %s, not the directory of %s; "
                "set CONFIGDIR to choose it\n",
                version::kName, config.configDir.cstr(), mainFile.c_str());
    fflush(stderr);
}

}  // namespace

void Daemon::printUsage(const char* programName) {
    printf("%s%s %s\n", version::kName, version::kEdition, version::kNumber);
    printf("Usage: %s [options]\n", programName);
    printf("\t--config=FILE\tthe configuration file to use\n");
    printf("\t--fg\t\tdo not go to the background\n");
    printf("\t--stdout\twrite the log to stdout\n");
    printf("\n");
    fflush(stdout);
}

bool Daemon::parseArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strncmp(arg, "--config=", 9) == 0) {
            configFileName = arg + 9;
        } else if (strcmp(arg, "--fg") == 0) {
            stayInForeground = true;
        } else if (strcmp(arg, "--stdout") == 0) {
            logOnStdout = true;
        } else {
            printUsage(argv[0]);
            return false;
        }
    }
    return true;
}

void Daemon::writePidFile(const Config& config) {
    const char* path = getenv("pidFile");
    if (!path || !*path)
        path = "/var/run/Dravnel.pid";
    if (FILE* f = fopen(path, "we")) {
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        // The daemon's user empties it at the end when the directory lets
        // only root remove it.
        if (geteuid() == 0 && !config.userUnknown && !config.groupUnknown &&
            fchown(fileno(f), static_cast<uid_t>(config.userId),
                   static_cast<gid_t>(config.groupId)) != 0) {
            // Then it stays root's and is left behind.
        }
        fclose(f);
        pidFilePath = path;
    }
}

void Daemon::removePidFile() const {
    if (pidFilePath.empty())
        return;
    char text[32] = {};
    if (FILE* f = fopen(pidFilePath.c_str(), "re")) {
        if (!fgets(text, sizeof text, f))
            text[0] = '\0';
        fclose(f);
    }
    // A later daemon may have written its own number since.
    if (atoi(text) != static_cast<int>(getpid()))
        return;
    if (unlink(pidFilePath.c_str()) != 0 && truncate(pidFilePath.c_str(), 0) != 0) {
        // Neither is allowed: the file stays as it is.
    }
}

namespace {

// SIGTERM while the daemon waits for its port.
struct StoppedWhileWaiting {};

// Takes a SIGTERM that arrives within `wait` (the signal is blocked in every
// thread, so it waits here until taken).
bool sigtermWithin(std::chrono::milliseconds wait) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>((wait - seconds).count() * 1000000)};
    int received;
    do {
        received = sigtimedwait(&set, nullptr, &limit);
    } while (received < 0 && errno == EINTR);
    return received == SIGTERM;
}

}  // namespace

std::unique_ptr<ServerSocket> Daemon::listen(const Config& config, int port) {
    ServerSocket::BindRetry retry;
    const int minutes = retry.attempts / 60;
    retry.failed = [this, &config, port, minutes, told = false](int error) mutable {
        if (error != EADDRINUSE || told)
            return;
        told = true;
        fprintf(stderr,
                "%s: port %d is in use (another daemon?); trying again every second "
                "for %d minutes, SIGTERM stops\n",
                version::kName, port, minutes);
        fflush(stderr);
        // The log is opened early to say so; its files go to the daemon's
        // user as they would have.
        Log::instance().open(logOnStdout);
        config.giveLogFiles();
        Log::instance().logf(1, "port %d is in use; trying again every second", port);
    };
    retry.pause = [] {
        if (sigtermWithin(std::chrono::seconds(1)))
            throw StoppedWhileWaiting{};
    };
    return std::make_unique<ServerSocket>(port, retry);
}

void Daemon::switchUser() {
    std::shared_ptr<const Config> snapshot = Config::current();
    const Config& config = *snapshot;
    if (config.groupUnknown)
        throw StartupError(std::string("Unknown group: ") + config.unknownGroupName.cstr() +
                           whereToName(config, "group"));
    if (config.userUnknown)
        throw StartupError(std::string("Unknown user: ") + config.unknownUserName.cstr() +
                           whereToName(config, "user"));
    gid_t gid = static_cast<gid_t>(config.groupId);
    uid_t uid = static_cast<uid_t>(config.userId);
    // Root's supplementary groups must not survive the switch.
    if (geteuid() == 0 && initgroups(config.userName.cstr(), gid) != 0 && setgroups(1, &gid) != 0)
        throw StartupError(std::string("cannot set the groups of ") + config.userName.cstr() +
                           ": " + strerror(errno));
    if (setgid(gid) != 0)
        throw StartupError(std::string("cannot switch to group ") + config.groupName.cstr() + " (" +
                           std::to_string(gid) + "): " + strerror(errno));
    if (setuid(uid) != 0)
        throw StartupError(std::string("cannot switch to user ") + config.userName.cstr() + " (" +
                           std::to_string(uid) + "): " + strerror(errno));
}

void Daemon::logBanner() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    Log::instance().logf(1, "*** %s%s %s, %04d-%02d-%02d %02d:%02d", version::kName,
                         version::kEdition, version::kNumber, local.tm_year + 1900,
                         local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    Log::instance().logf(1, "uid = %d, euid = %d, gid = %d, egid = %d", static_cast<int>(getuid()),
                         static_cast<int>(geteuid()), static_cast<int>(getgid()),
                         static_cast<int>(getegid()));
}

int Daemon::run() {
    // The tools the daemon runs must print numbers and messages in the form
    // their parsers expect.
    setenv("LC_ALL", "C", 1);
    signals::blockAsynchronousSignals();
    try {
        return startAndServe();
    } catch (StoppedWhileWaiting&) {
        fprintf(stderr, "%s: stopped by SIGTERM while waiting for the port\n", version::kName);
        Log::instance().log(1, "sigTermHandler: preparing for termination");
        Log::instance().close();
        return 0;
    } catch (StartupError& e) {
        fprintf(stderr, "%s: %s\n", version::kName, e.message.c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        fprintf(stderr, "%s: %s\n", version::kName, e->message.cstr());
    }
    removePidFile();
    return 1;
}

int Daemon::startAndServe() {
    std::shared_ptr<const Config> loaded = Config::load(configFileName);
    const Config& config = *loaded;
    reportLoadError(config);
    StringBuffer::warningLog.store(&Log::instance());

    if (!stayInForeground) {
        pid_t child = fork();
        if (child > 0)
            _exit(0);
        if (child == 0)
            Thread::afterFork(static_cast<int>(getpid()));
    }
    config.giveLogFiles();

    int port = config.active().portNo() % 65536;
    if (port < 0)
        port += 65536;
    listener = listen(config, port);
    writePidFile(config);

    switchUser();
    umask(077);
    unsetenv("HOME");

    Log::instance().open(logOnStdout);
    logBanner();

    // The first reload checks the environment and finds the drives; the
    // objects built from the configuration follow it.
    LiveSessions::setReloadAction(&RuntimeObjects::reloadAndRebuild);
    RuntimeObjects::initialise();
    BrowserJobs::install();
    // The recent jobs from the history, and the status port when configured.
    // The status page reads the spool store built after each reload.
    Status::setStoreSource([]() -> std::optional<Status::StoreFigures> {
        std::shared_ptr<Store> store = RuntimeObjects::store();
        if (!store)
            return std::nullopt;
        Status::StoreFigures figures;
        figures.openSessions = store->openSessions();
        figures.sessionDirs = store->sessionsOnDisk();
        figures.spoolKB = store->spoolSizeKB();
        figures.maxSpoolKB = store->maxSizeKB();
        return figures;
    });
    Status::setSessionSource([] {
        std::vector<Status::SessionRow> rows;
        if (std::shared_ptr<Store> store = RuntimeObjects::store())
            for (const Store::OpenSession& open : store->openSessionList())
                rows.push_back({open.user, open.peer, timetext::dateTime(open.started),
                                Store::kilobytesOf(open.sizeBytes), open.name});
        return rows;
    });
    Status::start();
    // Sessions convert audio tracks, and listings tell playing times.
    AudioSupport::install();

    // This object lives until the process ends: the accept loop never returns.
    signals::install([this] { removePidFile(); });
    ServiceNotify::ready();
    Dravnel::serveForever(*listener);
}

Daemon::Daemon() = default;
Daemon::~Daemon() = default;
