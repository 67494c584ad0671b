/*
 * Runs one poll loop over a child's text lines and any further descriptors until no required
 * source is left open. Handlers, sources and limits are set first, then run() calls the handlers,
 * whose Next value keeps a source, closes it, or ends the run. Data from any source restarts the
 * silence clock; a silence that lasts too long, or a Stop, terminates the child, while a cancel
 * request is passed on once and the loop reads on.
 */
#include "recording/ToolRun.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "foundation/LineReader.h"
#include "foundation/Process.h"

ToolRun::ToolRun(Process& process) : process(process) {}

void ToolRun::onLine(std::function<Next(const char*)> handler, bool required) {
    lineHandler = std::move(handler);
    linesRequired = required;
}

// Sources belong here before run(): its loop holds references into the vector, which a push_back
// from a handler could invalidate. A negative descriptor is ignored, so an absent pipe needs no
// test by the caller.
void ToolRun::watch(int fd, std::function<Next()> readable, std::function<bool()> active,
                    bool required) {
    if (fd < 0)
        return;
    sources.push_back({fd, std::move(readable), std::move(active), required});
}

// Asked again on each pass that polls, so the limit may change during the run; zero or less means
// no limit.
void ToolRun::setTimeout(std::function<int()> seconds) {
    timeoutSeconds = std::move(seconds);
}

void ToolRun::setTimeout(int seconds) {
    timeoutSeconds = [seconds] { return seconds; };
}

void ToolRun::onSilence(std::function<bool()> handler) {
    silenceHandler = std::move(handler);
}

void ToolRun::setCancel(std::function<bool()> requested) {
    cancelRequested = std::move(requested);
}

void ToolRun::onProgress(std::function<void(double)> callback) {
    progressCallback = std::move(callback);
}

void ToolRun::progress(double percent) const {
    if (progressCallback)
        progressCallback(percent);
}

// True only for the call that sends the cancel; cancelSent keeps a later pass from sending it
// twice.
bool ToolRun::checkCancel() {
    if (cancelSent || !cancelRequested || !cancelRequested())
        return false;
    process.cancel();
    cancelSent = true;
    return true;
}

// Every line already buffered, so a burst of lines costs one wait.
ToolRun::Next ToolRun::readLines() {
    do {
        const char* line = process.nextLine(0);
        if (!line)
            return Next::Close;
        // Without a handler the lines are still read and dropped, which keeps the child's pipe
        // from filling up.
        const Next next = lineHandler ? lineHandler(line) : Next::Continue;
        if (next != Next::Continue)
            return next;
    } while (process.hasBufferedLine());
    return Next::Continue;
}

ToolRun::Ending ToolRun::run() {
    using Clock = std::chrono::steady_clock;
    // The line source is the child's line reader; its descriptor is the
    // output pipe, or the error pipe when that one is separate.
    const int lineFd = process.errorFd() >= 0 ? process.errorFd() : process.outputFd();
    bool linesOpen = lineFd >= 0;
    auto silenceStart = Clock::now();
    auto finish = [&](Next next) -> std::optional<Ending> {
        if (next == Next::Finish)
            return Ending::Ended;
        if (next == Next::Stop) {
            process.terminate();
            return Ending::Stopped;
        }
        return std::nullopt;
    };
    for (;;) {
        // Sources that are not required are served while they last but do not keep the loop alive.
        const bool waiting = (linesOpen && linesRequired) ||
                             std::any_of(sources.begin(), sources.end(),
                                         [](const Source& s) { return s.open && s.required; });
        if (!waiting)
            return Ending::Ended;
        checkCancel();

        // Lines the reader holds already need no wait.
        if (linesOpen && process.hasBufferedLine()) {
            // poll() sees only the pipe, not lines already in the reader, so waiting here could
            // stall with input at hand.
            silenceStart = Clock::now();
            const Next next = readLines();
            if (next == Next::Close)
                linesOpen = false;
            else if (auto ending = finish(next))
                return *ending;
            continue;
        }

        std::vector<pollfd> fds;
        std::vector<int> owners;  // -1: the line source, else an index into sources
        if (linesOpen) {
            fds.push_back({lineFd, POLLIN, 0});
            owners.push_back(-1);
        }
        for (size_t i = 0; i < sources.size(); ++i) {
            Source& s = sources[i];
            // An inactive source is left out of this pass but stays open, so a required one still
            // keeps the run going.
            if (s.open && (!s.active || s.active())) {
                fds.push_back({s.fd, POLLIN, 0});
                owners.push_back(static_cast<int>(i));
            }
        }
        const int seconds = timeoutSeconds ? timeoutSeconds() : 0;
        long long waitMs = -1;
        if (seconds > 0) {
            const auto allowed =
                std::chrono::milliseconds(LineReader::getTimeoutUnit().count() * seconds);
            // Rounded up, so that poll() does not wake a fraction of a millisecond early and spin
            // with a wait of 0. With a unit of 1000 ms, a limit of 120 and 30 seconds of silence,
            // 90000 ms remain.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(silenceStart + allowed - Clock::now());
            waitMs = std::max<long long>(0, left.count());
        }
        if (cancelRequested && !cancelSent)
            waitMs = waitMs < 0 ? kCancelPollMilliseconds
                                : std::min<long long>(waitMs, kCancelPollMilliseconds);
        const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()),
                               static_cast<int>(std::min<long long>(waitMs, INT_MAX)));
        if (ready < 0) {
            // silenceStart is left alone, so interrupting signals do not lengthen the allowed
            // silence.
            if (errno == EINTR)
                continue;
            return Ending::Ended;  // the reads that follow would report the fault
        }
        if (ready == 0) {
            if (seconds <= 0 ||
                Clock::now() < silenceStart + std::chrono::milliseconds(
                                                  LineReader::getTimeoutUnit().count() * seconds))
                continue;  // only the cancel check was due
            if (silenceHandler && silenceHandler()) {
                silenceStart = Clock::now();
                continue;
            }
            process.terminate();
            return Ending::TimedOut;
        }
        silenceStart = Clock::now();
        // Lines first, then the other sources, in the order they were watched.
        for (size_t k = 0; k < fds.size(); ++k) {
            // Any event counts, including a hang-up without data, because only the read that
            // follows can report the source as closed.
            if (fds[k].revents == 0 || owners[k] >= 0)
                continue;
            const Next next = readLines();
            if (next == Next::Close)
                linesOpen = false;
            else if (auto ending = finish(next))
                return *ending;
        }
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0 || owners[k] < 0)
                continue;
            Source& s = sources[static_cast<size_t>(owners[k])];
            const Next next = s.readable();
            if (next == Next::Close)
                s.open = false;
            else if (auto ending = finish(next))
                return *ending;
        }
    }
}
