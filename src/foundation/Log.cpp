#include "foundation/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/File.h"
#include "foundation/Thread.h"

namespace {

// write() drops messages unless constructionMarker holds this value, which the constructor sets
// and the destructor clears.
constexpr int kConstructed = 2411;

// A printf-style message, cut to 1023 characters.
String* formatted(const char* format, va_list args) {
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    return new String(text);
}

// Set while this thread is inside a write, so a message produced on top of it
// (a String complaint, a signal handler) is dropped instead of deadlocking.
thread_local bool insideWrite = false;

// The local time of `moment`, from this thread's last answer while the
// second is the same: localtime_r takes the C library's time zone lock.
struct tm localStamp(time_t moment) {
    thread_local time_t cachedMoment = -1;
    thread_local struct tm cached {};
    if (moment != cachedMoment) {
        localtime_r(&moment, &cached);
        cachedMoment = moment;
    }
    return cached;
}

// "HHMMSS Tnnnnn Ln " and the converted text.
std::string prefixed(const struct tm& stamp, int level, const std::string& converted) {
    Thread* current = Thread::currentThread();
    char prefix[48];
    const int n = snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d ", stamp.tm_hour,
                           stamp.tm_min, stamp.tm_sec, current ? current->getNumber() : 0, level);
    std::string line;
    line.reserve(static_cast<size_t>(n) + converted.size());
    line.append(prefix, static_cast<size_t>(n));
    line += converted;
    return line;
}

std::string defaultLogDir() {
    const char* dir = getenv("LOGDIR");
    // An empty LOGDIR counts as unset.
    return dir && *dir ? dir : "/var/log/Dravnel";
}

}  // namespace

Log& Log::instance() {
    // Never destroyed: connection and worker threads may still log while the
    // process ends, and every line is flushed when written.
    static Log& theLog = *new Log;
    return theLog;
}

Log::Log() : logDir(defaultLogDir()) {
    constructionMarker = kConstructed;
}

Log::~Log() {
    close();
    constructionMarker = 0;
}

std::string Log::logPath() const {
    std::string dir = getLogDir();
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    std::string path = dir + "/log";
    return path;
}

void Log::open(bool stdoutWanted) {
    std::lock_guard<std::mutex> guard(lock);
    if (file && !toStdout)
        fclose(file);
    file = nullptr;
    toStdout = stdoutWanted;
    time_t opened = now();
    struct tm local;
    localtime_r(&opened, &local);
    utcOffset.store(local.tm_gmtoff);
    file = toStdout ? stdout : fopen(logPath().c_str(), "ae");
    descriptor.store(file ? fileno(file) : -1);
}

void Log::close() {
    std::lock_guard<std::mutex> guard(lock);
    // Cleared before the file is closed, so a fatal line started later does not go to a descriptor
    // number that may be in use again.
    descriptor.store(-1);
    if (file && !toStdout)
        fclose(file);
    file = nullptr;
    toStdout = false;
}

bool Log::isOpen() const {
    return descriptor.load() >= 0;
}

// Runs in the handler of a crashed thread, which may hold any lock: hence atomics, a stack buffer
// and plain write, with no stdio and no allocation.
void Log::writeFatalLine(const char* text) {
    const int fd = descriptor.load();
    if (fd < 0)
        return;
    struct timespec clock {};
    clock_gettime(CLOCK_REALTIME, &clock);
    // Local time by arithmetic: 1700000000 with an offset of 3600 leaves 83600, printed as 231320.
    long secondOfDay = (static_cast<long>(clock.tv_sec) + utcOffset.load()) % 86400;
    if (secondOfDay < 0)
        secondOfDay += 86400;
    // "HHMMSS Tnnnnn L1 " and the text, assembled by hand.
    char line[512];
    size_t n = 0;
    // Collects the digits lowest first, pads with zeros and copies them backwards: 7 with width 2
    // gives "07".
    auto digits = [&](long value, int width) {
        char reversed[24];
        int count = 0;
        do {
            reversed[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0 && count < 20);
        while (count < width)
            reversed[count++] = '0';
        while (count > 0 && n < sizeof line)
            line[n++] = reversed[--count];
    };
    digits(secondOfDay / 3600, 2);
    digits(secondOfDay / 60 % 60, 2);
    digits(secondOfDay % 60, 2);
    line[n++] = ' ';
    line[n++] = 'T';
    const int number = Thread::currentNumberForSignal();
    digits(number < 0 ? 0 : number, 5);
    for (const char* p = " L1 "; *p; ++p)
        line[n++] = *p;
    // Cuts a long text so that the newline still fits.
    for (const char* p = text; *p && n < sizeof line - 1; ++p)
        line[n++] = *p;
    line[n++] = '\n';
    size_t written = 0;
    // Continues after a partial write and gives up on an error, so the thread can end.
    while (written < n) {
        ssize_t result = ::write(fd, line + written, n - written);
        if (result <= 0)
            break;
        written += static_cast<size_t>(result);
    }
}

void Log::reopen() {
    // Just leaves a request; the next write() that passes its filters replaces the file under
    // `lock`.
    reopenRequested.store(true);
}

void Log::performReopen() {
    // Cleared before the work, so a request that arrives meanwhile is kept for the next write.
    reopenRequested.store(false);
    if (!file || toStdout)
        return;
    switchToFreshFile();
}

void Log::switchToFreshFile() {
    // The old file stays in use until the new one is open, so a failed open
    // never turns logging off; the next reopen or rotation tries again.
    const std::string path = logPath();
    if (FILE* fresh = fopen(path.c_str(), "ae")) {
        fclose(file);
        file = fresh;
        descriptor.store(fileno(file));
        reopenFailed = false;
        return;
    }
    if (reopenFailed)
        return;
    reopenFailed = true;
    const std::string notice = "cannot open " + path + ": " + strerror(errno) +
                               "; logging goes on into the previous file\n";
    writeLocked(1, notice, notice.c_str());
}

void Log::setDebugTopics(const std::string& topics) {
    std::lock_guard<std::mutex> guard(settingsLock);
    debugTopics = topics;
    anyDebugTopics.store(!topics.empty());
}

std::string Log::getDebugTopics() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return debugTopics;
}

void Log::setLogDir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(settingsLock);
    logDir = dir;
}

std::string Log::getLogDir() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return logDir;
}

void Log::setClock(std::function<time_t()> newClock) {
    std::lock_guard<std::mutex> guard(settingsLock);
    clock = std::move(newClock);
    clockSet.store(static_cast<bool>(clock));
}

time_t Log::now() const {
    // The system clock (the daemon's case) needs no lock.
    if (!clockSet.load())
        return time(nullptr);
    std::lock_guard<std::mutex> guard(settingsLock);
    return clock ? clock() : time(nullptr);
}

bool Log::wanted(int level) const {
    return level <= logLevel.load() || (supportForm.load() && level <= 5);
}

void Log::log(int level, const char* text) {
    if (wanted(level))
        write(level, new String(text));
}

// Takes the text over: write() deletes it whether or not the line is written.
void Log::log(int level, String* text) {
    write(level, text);
}

void Log::logf(int level, const char* format, ...) {
    if (!wanted(level))
        return;
    va_list args;
    va_start(args, format);
    write(level, formatted(format, args));
    va_end(args);
}

void Log::logf3(const char* format, ...) {
    if (!wanted(3))
        return;
    va_list args;
    va_start(args, format);
    write(3, formatted(format, args));
    va_end(args);
}

void Log::logf4(const char* format, ...) {
    if (!wanted(4))
        return;
    va_list args;
    va_start(args, format);
    write(4, formatted(format, args));
    va_end(args);
}

bool Log::debugWanted(const char* topic) const {
    if (logLevel.load() > 8)
        return true;
    // Without any topic (the usual case) no lock and no copy: debug calls
    // sit in loops of the page builder.
    if (!anyDebugTopics.load())
        return false;
    std::lock_guard<std::mutex> guard(settingsLock);
    // A substring search: with "pagebuilder" set, the topic "page" matches too.
    return debugTopics.find(topic) != std::string::npos;
}

void Log::debug(const char* topic, const char* format, ...) {
    if (!debugWanted(topic))
        return;
    va_list args;
    va_start(args, format);
    String* text = formatted(format, args);
    va_end(args);
    // Sent at the current level, so that write()'s level filter lets a wanted topic through at any
    // setting.
    write(logLevel.load(), String::tmp.append(topic)->append(" ")->append(text));
}

void Log::debug(const char* topic, String* text) {
    if (!debugWanted(topic)) {
        delete text;
        return;
    }
    write(logLevel.load(), String::tmp.append(topic)->append(" ")->append(text));
}

void Log::logError(const char* text) {
    logError(new String(text));
}

void Log::logError(String* text) {
    write(1, text);
    if (!supportForm.load() || insideWrite)
        return;
    keepSupportLine("--> error\n", false, false);
}

String* Log::takeRecent() {
    std::lock_guard<std::mutex> guard(supportLock);
    drainSupportLocked();
    auto* recent = new String(supportText);
    supportText.remove(headMark, supportText.length);
    cutStart = cutEnd = headMark;
    if (supportLineCount > 200)
        supportLineCount = 200;
    return recent;
}

void Log::write(int level, String* message) {
    if (constructionMarker != kConstructed) {
        delete message;
        return;
    }
    // Decided on the settings alone, before any lock or copy.
    const bool toFile = level <= logLevel.load();
    const bool toSupport = supportForm.load() && level <= 5;
    if ((!toFile && !toSupport) || insideWrite ||
        (writer.load() && writer.load() == Thread::currentThread())) {
        delete message;
        return;
    }
    // Convert before taking the lock: newlines become "<br>".
    std::string converted;
    const StringBuffer* cells = message->getBuffer();
    converted.reserve(cells->length + 8);
    for (int i = 0; i < cells->length; ++i) {
        char c = static_cast<char>(cells->cells[i]);
        if (c == '\n')
            converted += "<br>";
        else
            converted += c;
    }
    converted += '\n';
    // The support text's head ends early at the first request's wait.
    const bool waitingLine =
        toSupport && strncmp(message->cstr(), "waiting for request...", 22) == 0;
    delete message;

    insideWrite = true;
    if (!toFile && !reopenRequested.load()) {
        // A line for the support text only never touches the file, its
        // folding or its rotation: it needs no writers' lock.
        if (descriptor.load() >= 0)
            keepSupportLine(prefixed(localStamp(now() - 86400), level, converted), waitingLine);
        insideWrite = false;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // A reopen may have written a notice of its own.
        bool written = reopenRequested.load();
        if (written)
            performReopen();
        if (file) {
            writer.store(Thread::currentThread());
            written = writeLocked(level, converted, waitingLine) || written;
            writer.store(nullptr);
        }
        // A folded line or one only for the support text left the file as
        // it was: nothing to flush.
        if (written && file)
            fflush(file);
        // Rotation and reopening replace the file.
        descriptor.store(file ? fileno(file) : -1);
    }
    insideWrite = false;
}

bool Log::writeLocked(int level, const std::string& converted, bool waitingLine) {
    int threshold = logLevel.load();
    // Only lines that reach the file take part in folding: lines kept just
    // for the support text must not break a run of identical written lines.
    const bool written = level <= threshold;
    if (written && converted == lastLine) {
        ++repeatCount;
        return false;
    }
    if (written && repeatCount > 0) {
        fprintf(file, "repeated %d times\n", repeatCount);
        repeatCount = 0;
    }
    // The moment one day ago has today's clock time and the date of the day
    // that ended at the last midnight, which names the rotated file.
    const struct tm stamp = localStamp(now() - 86400);
    utcOffset.store(stamp.tm_gmtoff);
    if (threshold >= 2 && !toStdout && stamp.tm_hour < lastHour)
        rotate(stamp);
    lastHour = stamp.tm_hour;

    std::string line = prefixed(stamp, level, converted);
    if (file && written)
        fputs(line.c_str(), file);
    if (supportForm.load())
        keepSupportLine(line, waitingLine);
    if (written) {
        lastLine = converted;
        lastLevel = level;
    }
    return written;
}

void Log::rotate(const struct tm& stamp) {
    std::string path = logPath();
    char date[40];
    snprintf(date, sizeof date, "%04d%02d%02d", stamp.tm_year + 1900, stamp.tm_mon + 1,
             stamp.tm_mday);
    std::string dated = path + "-" + date + ".txt";
    fprintf(file, "End of %s\n", dated.c_str());
    std::string chosen = dated;
    if (File::exists(chosen)) {
        // If the dated name is taken, a letter is added at its end: ".txta", then ".txtb".
        for (char suffix = 'a'; suffix <= 'z'; ++suffix) {
            chosen = dated + suffix;
            if (!File::exists(chosen))
                break;
        }
    }
    // The open stream follows the renamed file, so if no fresh one can be opened, lines go on into
    // the dated file.
    rename(path.c_str(), chosen.c_str());
    switchToFreshFile();
}

void Log::keepSupportLine(std::string line, bool waitingLine, bool counted) {
    auto* node = new SupportNode;
    node->line = std::move(line);
    node->counted = counted;
    node->waitingLine = waitingLine;
    SupportNode* before = supportTail.exchange(node, std::memory_order_acq_rel);
    before->next.store(node, std::memory_order_release);
    // Now and then a writer that finds the text free moves the queue in
    // (every writer after its own 64 lines, so the queue stays short); a
    // busy text is left to its holder or to the next writer.
    constexpr int kDrainEvery = 64;
    thread_local int queuedHere = 0;
    if (++queuedHere >= kDrainEvery) {
        std::unique_lock<std::mutex> guard(supportLock, std::try_to_lock);
        if (guard.owns_lock()) {
            queuedHere = 0;
            drainSupportLocked();
        }
    }
}

void Log::drainSupportLocked() {
    for (;;) {
        SupportNode* head = supportHead;
        SupportNode* next = head->next.load(std::memory_order_acquire);
        if (head == &supportStub) {
            if (!next)
                return;
            supportHead = next;
            head = next;
            next = next->next.load(std::memory_order_acquire);
        }
        if (!next) {
            // The last queued line stays as the list's end unless the stub
            // can take its place; a line still joining waits for the next
            // drain.
            if (head != supportTail.load(std::memory_order_acquire))
                return;
            supportStub.next.store(nullptr, std::memory_order_relaxed);
            SupportNode* before = supportTail.exchange(&supportStub, std::memory_order_acq_rel);
            before->next.store(&supportStub, std::memory_order_release);
            next = head->next.load(std::memory_order_acquire);
            if (!next)
                return;
        }
        supportHead = next;
        appendSupportLocked(*head);
        delete head;
    }
}

void Log::appendSupportLocked(const SupportNode& node) {
    supportText.insert(supportText.length, node.line.c_str());
    if (!node.counted)
        return;
    ++supportLineCount;
    if (supportLineCount <= 200) {
        headMark = cutStart = cutEnd = supportText.length;
        if (node.waitingLine)
            supportLineCount = 200;
    }
    if (supportLineCount == 600)
        cutEnd = supportText.length;
    if (supportLineCount == 1000) {
        supportText.remove(cutStart, cutEnd);
        supportText.insert(cutStart, "<-- cut -->\n");
        cutEnd = supportText.length;
        supportLineCount = 600;
    }
}
