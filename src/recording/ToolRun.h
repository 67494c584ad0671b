// The one loop every tool run of the recording layer waits in: the lines of
// a started child go to a handler (its line parser), further descriptors
// (a feeder's messages, a raw data pipe, an event descriptor) to handlers of
// their own, all watched with poll(2), so no descriptor number is too high.
// The run ends when its sources are done, when a handler finishes it, or
// when the tool stays silent longer than allowed; a cancel asks the child
// to stop and goes on reading its last lines. Progress figures reach one
// callback, so a job relays them in one place.
#pragma once

#include <functional>
#include <vector>

class Process;

class ToolRun {
public:
    // What a handler asks for after a line or a readable descriptor.
    enum class Next {
        Continue,  // go on watching this source
        Close,     // this source is done (its end was seen)
        Finish,    // the run is over; the child is left to the caller
        Stop,      // the run is over and the child is terminated
    };
    // How the run ended.
    enum class Ending {
        Ended,     // every required source came to its end, or a handler finished
        Stopped,   // a handler stopped the child
        TimedOut,  // silent for longer than allowed (the child is terminated)
    };

    // `process` has been started; it stays the caller's.
    explicit ToolRun(Process& process);
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    // The handler of each line of the child's line source (its standard
    // output, or its standard error when that has a pipe of its own). With
    // `required` false the run does not wait for the line source to end.
    void onLine(std::function<Next(const char* line)> handler, bool required = true);
    // A further descriptor, handled when readable (or closed). `active`,
    // when given, is asked before each wait: false leaves the descriptor out
    // of that wait. With `required` the run ends only once it is closed.
    void watch(int fd, std::function<Next()> readable, std::function<bool()> active = nullptr,
               bool required = false);
    // The silence allowed, in LineReader time units; asked before each wait.
    // 0 or less: no limit.
    void setTimeout(std::function<int()> seconds);
    void setTimeout(int seconds);
    // Runs when the allowed silence has passed: true waits on, false ends
    // the run as TimedOut. Without a handler the first expiry ends it.
    void onSilence(std::function<bool()> handler);
    // Asked at least every `kCancelPollMilliseconds` and after every source
    // event; once true, the child is asked to stop (Process::cancel) and
    // the run reads on to its end.
    void setCancel(std::function<bool()> requested);
    bool cancelled() const { return cancelSent; }
    // Where progress figures go; handlers report them through progress().
    void onProgress(std::function<void(double percent)> callback);
    void progress(double percent) const;

    // Waits and dispatches until the run ends. The child is not waited
    // for: the caller takes its exit status (Process::getResult).
    Ending run();

    static constexpr int kCancelPollMilliseconds = 200;

private:
    struct Source {
        int fd;
        std::function<Next()> readable;
        std::function<bool()> active;
        bool required;
        bool open = true;
    };
    Next readLines();
    bool checkCancel();

    Process& process;
    std::function<Next(const char*)> lineHandler;
    bool linesRequired = true;
    std::vector<Source> sources;
    std::function<int()> timeoutSeconds;
    std::function<bool()> silenceHandler;
    std::function<bool()> cancelRequested;
    std::function<void(double)> progressCallback;
    bool cancelSent = false;
};
