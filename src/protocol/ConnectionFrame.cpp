#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "foundation/Version.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/Job.h"
#include "protocol/LiveSessions.h"
#include "protocol/NameRules.h"
#include "protocol/WriterStatus.h"

namespace {

constexpr int kReplySize = 8192;
constexpr int kIntermediateSize = 4096;

// The formatted text, cut to size - 1 characters. Most replies are short:
// they are formatted on the stack, and only a long one takes the heap.
std::string vformat(int size, const char* format, va_list args) {
    char small[256];
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(small, sizeof small, format, args);
    if (n < 0) {
        va_end(again);
        return "";
    }
    if (n < static_cast<int>(sizeof small)) {
        va_end(again);
        return std::string(small, static_cast<size_t>(n));
    }
    std::string text(static_cast<size_t>(size), '\0');
    const int m = vsnprintf(text.data(), static_cast<size_t>(size), format, again);
    va_end(again);
    text.resize(m < 0 ? 0 : static_cast<size_t>(std::min(m, size - 1)));
    return text;
}

}  // namespace

// ---- The command loop.

void Connection::run() {
    greet();
    while (!quitRequested)
        processCommand();
}

void Connection::greet() {
    sendLinef("INFO", "%s%s %s", version::kName, version::kEdition, version::kNumber);
    sendFeatures();

    std::shared_ptr<const Config> snapshot = Config::current();
    const Config& config = *snapshot;
    if (FILE* greeting = fopen(config.greetingFile.cstr(), "re")) {
        char piece[kLineSize];
        while (fgets(piece, sizeof piece, greeting)) {
            piece[strcspn(piece, "\n")] = '\0';
            sendLine("INFO", piece);
        }
        fclose(greeting);
    }

    ++openCommands;
    if (config.errorLevel.load() >= 100) {
        char host[4097] = {};
        gethostname(host, sizeof host - 1);
        replyError("Server Configuration Error - see http://%s:%d/ for details", host,
                   static_cast<int>(static_cast<uint16_t>(config.active().portNo())));
        quitRequested = true;
        return;
    }
    int maximum = config.active().maxOpenConnections();
    if (LiveSessions::count() <= maximum) {
        replyOK("connected");
    } else {
        replyError("%d users (the maximum) are already connected", maximum);
        quitRequested = true;
    }
}

namespace {

// The commands whose arguments hold a clear password.
bool carriesPassword(const char* line) {
    line += strspn(line, " ");
    const size_t word = strcspn(line, " ");
    return (word == 5 && strncasecmp(line, "login", 5) == 0) ||
           (word == 14 && strncasecmp(line, "changePassword", 14) == 0);
}

}  // namespace

bool Connection::burnRunning() const {
    const Job* job = currentJob.load();
    return job && job->parts() > 0;
}

std::chrono::milliseconds Connection::lineLimit() const {
    const int minutes = Config::current()->active().maxIdleMinutes();
    if (minutes > 0 && !burnRunning())
        return std::chrono::milliseconds(static_cast<long long>(minutes) *
                                         ConnectionLimits::idleMinuteMilliseconds());
    return std::chrono::milliseconds(ConnectionLimits::transferStallMilliseconds());
}

namespace {

// While a command line is read, the stream's wait is bounded by the line's
// deadline instead of the transfer stall limit.
class LineBounds {
public:
    LineBounds(InputStream* stream, std::chrono::milliseconds limit)
        : stream(stream), saved(stream ? stream->getStallLimit() : limit) {
        if (!stream)
            return;
        stream->setStallLimit(std::chrono::milliseconds(0));
        stream->setDeadline(std::chrono::steady_clock::now() + limit);
    }
    ~LineBounds() {
        if (!stream)
            return;
        stream->setDeadline(std::nullopt);
        stream->setStallLimit(saved);
    }
    LineBounds(const LineBounds&) = delete;
    LineBounds& operator=(const LineBounds&) = delete;

private:
    InputStream* stream;
    std::chrono::milliseconds saved;
};

}  // namespace

bool Connection::readCommandLine() {
    const LineBounds bounds(input, input ? lineLimit() : std::chrono::milliseconds(0));
    for (;;) {
        const bool continuation = lineWasCut;
        lineWasCut = false;
        int length = 0;
        bool ended = false;
        while (input && length < kLineSize - 1) {
            char c;
            if (input->read(&c, 0, 1) <= 0)
                break;
            if (c == '\n') {
                ended = true;
                break;
            }
            lineBuffer[length++] = c;
        }
        lineBuffer[length] = '\0';
        if (!ended && input && input->timedOut()) {
            // Half a line whose end never came is no command.
            explicit_bzero(lineBuffer, sizeof lineBuffer);
            lineWasCut = discardContinuation = false;
            return false;
        }
        lineWasCut = !ended && length == kLineSize - 1;
        if (continuation && discardContinuation) {
            // The rest of a line that holds a password: never a command and
            // never logged.
            explicit_bzero(lineBuffer, sizeof lineBuffer);
            discardContinuation = lineWasCut;
            if (!ended && !lineWasCut)
                return false;
            continue;
        }
        // A line of exactly the limit: its line feed ends it, no new command.
        if (continuation && ended && length == 0)
            continue;
        if (lineWasCut)
            discardContinuation = carriesPassword(lineBuffer);
        return ended || length > 0;
    }
}

bool Connection::waitForCommand() {
    const int minutes = Config::current()->active().maxIdleMinutes();
    if (minutes <= 0 || !input)
        return true;
    const long limit = static_cast<long>(minutes) * ConnectionLimits::idleMinuteMilliseconds();
    for (;;) {
        if (inputReady(static_cast<int>(std::min<long>(limit, INT_MAX))))
            return true;
        // A job that runs or waits for this session keeps it alive.
        if (!burnRunning())
            break;
    }
    ++openCommands;
    replyError("idle for %d minutes", minutes);
    Log::instance().logf(2, "session of %s ended: idle for %d minutes", client.peerAddress.c_str(),
                         minutes);
    return false;
}

void Connection::endStalledLine() {
    const int minutes = Config::current()->active().maxIdleMinutes();
    if (minutes > 0) {
        ++openCommands;
        replyError("idle for %d minutes", minutes);
    }
    Log::instance().logf(2, "session of %s ended: a command line did not end in time",
                         client.peerAddress.c_str());
}

void Connection::processCommand() {
    const bool stalledBefore = input && input->timedOut();
    if (linePending) {
        linePending = false;
    } else if (!waitForCommand()) {
        quitRequested = true;
        return;
    } else if (!readCommandLine()) {
        if (!stalledBefore && input && input->timedOut())
            endStalledLine();
        else
            Log::instance().log(3, "fgets(..., inStream) == NULL");
        quitRequested = true;
        return;
    }
    lineBuffer[strcspn(lineBuffer, "\r\n")] = '\0';

    for (const char* p = lineBuffer; *p; ++p) {
        if (*p >= 0x01 && *p <= 0x1F) {
            ++openCommands;
            replyError("command contains control-characters");
            quitRequested = true;
            return;
        }
    }

    try {
        dispatch();
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        replyErrorText(owned->message.str());
        Log::instance().logf(1, "exception: %s", owned->message.cstr());
    } catch (const char* text) {
        replyErrorText(text);
        Log::instance().logf(1, "msg: %s", text);
    }
    if (!stalledBefore && input && input->timedOut()) {
        // The peer stopped sending inside the command's data (or a line
        // read while a job ran): it is out of step and holds its place.
        Log::instance().logf(2, "session of %s ended: nothing received for %ld ms",
                             client.peerAddress.c_str(),
                             ConnectionLimits::transferStallMilliseconds());
        quitRequested = true;
    }
}

// ---- Replies.

bool Connection::mayCommunicate() const {
    // Lines of other threads would interleave with the connection thread's
    // unless the client reads writer prefixes.
    return options.protocolLevel > 5 || Thread::currentThread() == ownerThread;
}

void Connection::finalLine(const char* prefix, const std::string& text) {
    if (detached)
        return;
    int open = openCommands.load();
    do {
        if (open <= 0) {
            Log::instance().logf(3, "error: openCommands = %d", open);
            return;
        }
    } while (!openCommands.compare_exchange_weak(open, open - 1));
    sendRaw(prefix + text.substr(0, kReplySize - 1), 3);
}

void Connection::replyOK(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(kReplySize, format, args);
    va_end(args);
    finalLine("OK ", text);
}

void Connection::replyError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(kReplySize, format, args);
    va_end(args);
    finalLine("ERR ", text);
}

void Connection::replyOKText(const std::string& text) {
    finalLine("OK ", text);
}

void Connection::replyErrorText(const std::string& text) {
    finalLine("ERR ", text);
}

void Connection::sendLine(const char* name, const std::string& text) {
    if (detached || !mayCommunicate())
        return;
    std::string line = std::string(name) + " " + text.substr(0, kIntermediateSize - 1);
    if (line.starts_with("CDRECORD") && !showCdrecord)
        return;
    if (line.starts_with("MKISOFS") && !showMkisofs)
        return;
    sendRaw(line, 10);
}

void Connection::sendLinef(const char* name, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(kIntermediateSize, format, args);
    va_end(args);
    sendLine(name, text);
}

void Connection::sendCode(int code, const std::string& text, int level) {
    if (detached || !mayCommunicate())
        return;
    std::string line = std::to_string(code);
    if (options.protocolLevel == 5) {
        int own = WriterStatus::findOwnEntry();
        if (own >= 0 && WriterStatus::at(own).state.load() != WriterStatus::kFree)
            line += " W" + std::to_string(own);
    }
    sendRaw(line + " " + text, level);
}

void Connection::sendRaw(const std::string& line, int level) {
    std::string out = line;
    const Job* job = currentJob.load();
    if (job && job->parts() > 1) {
        // A part of a multi-writer job that still waits in a writer queue
        // holds no writer yet; its lines (the rank) go out without a prefix,
        // as they do at protocol level 5.
        int own = WriterStatus::findOwnEntry();
        if (own >= 0 && options.protocolLevel > 5 &&
            WriterStatus::at(own).state.load() != WriterStatus::kFree)
            out = "W" + std::to_string(own + 1) + " " + out;
    }
    if (level < 10)
        Log::instance().log(level, out.substr(0, out.find('\n')));
    writeLine(out);
}

void Connection::writeLine(const std::string& text) {
    size_t end = text.find('\n');
    std::string line = end == std::string::npos ? text + "\n" : text.substr(0, end + 1);
    std::lock_guard<std::mutex> guard(writeLock);
    if (socket)
        socket->write(line.data(), static_cast<int>(line.size()));
}

// ---- Checks shared by the commands.

void Connection::requireLogin() const {
    if (!loggedIn())
        throw new Exception("Not logged in.");
}

void Connection::requireSession() const {
    if (!session)
        throw new Exception("no open session");
}

void Connection::decodeArgument(char* word) const {
    NameRules::decodeArgument(word, options.protocolLevel, Config::current()->active().useUTF8());
}

// ---- Client input while a job runs.

bool Connection::inputReady(int milliseconds) {
    if (!input)
        return false;
    // Only the connection thread reads the connection. A worker thread of
    // the same job that waits (in a writer queue) just lets the time pass;
    // looking at the stream would race with the connection thread's reads,
    // and input it cannot take would end every wait at once.
    if (Thread::currentThread() != ownerThread) {
        if (milliseconds > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return false;
    }
    return input->waitReadable(milliseconds);
}
