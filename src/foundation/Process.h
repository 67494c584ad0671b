// One run of an outside program: the argument vector, the child behind up to
// three pipes, its output split into lines and recorded, and its decoded exit
// status. A tool's line parser stays apart from it: the code that runs the
// tool reads the lines and hands them to the parser.
//
// Results: the exit code (0..255); 128 when the program cannot be executed;
// 129 when the working directory cannot be entered; 1000 plus the signal
// number for a child killed by a signal; 256 when waiting fails; 257 for any
// other status; -1 before the child has been waited for.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/LineReader.h"

class String;

class Process {
public:
    // HOME in the environment of every child started from now on (none: no
    // HOME). The daemon's own environment stays untouched.
    static void setChildHome(std::optional<std::string> home);

    // The program and 254 arguments at most; the slot after them ends the vector.
    static constexpr int kArgSlots = 256;
    static constexpr int kMaxArgLength = 1023;

    // `program` is a path, or a name looked up in PATH.
    explicit Process(const char* program);
    // A child still running is killed and reaped.
    virtual ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Adds one argument, formatted to at most 1023 characters. Throws
    // "Process::addArg: to many args" (adding nothing) when 255 slots are filled.
    void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Adds the text literally; takes the String over and deletes it, also when
    // adding fails.
    void addArg(String* text);
    // Adds every word of `text` separated by blanks and tabs, each literally.
    void addArgs(const char* text);
    // The argument vector: the program, then the arguments in order.
    const std::vector<std::string>& arguments() const { return args; }

    // The child reads standard input from `fd` instead of a new pipe; the
    // descriptor is taken over and closed in the parent once the child is forked.
    void setInput(int fd);
    // Where nextLine records lines: with a name and logLevel above 9 the file
    // (parent directories created, truncated), otherwise the main log.
    void setLogFile(const char* name);
    // Sets `name` to `value` in this child's environment only, replacing an
    // inherited value; the daemon's own environment stays untouched.
    void setEnvironment(const std::string& name, const std::string& value);
    // Asks for a pipe of `bytes` behind the child's standard output (taken
    // at start). A child that streams bulk data then runs ahead of its reader
    // instead of waiting for it every 64 KB. The system may round the size up
    // or refuse it (above /proc/sys/fs/pipe-max-size); a refused size keeps the
    // default pipe.
    void setOutputPipeSize(int bytes) { outputPipeBytes = bytes; }
    // Writes the command line to the main log at level 4, one entry per line.
    void logCommandLine();
    // The lines logCommandLine writes.
    std::vector<std::string> commandLineText() const;

    // Forks and executes the program. `workDir` (or null) is entered in the
    // child; `separateError` gives the child's standard error its own pipe, read
    // by nextLine, while standard output goes to outputFd(). Otherwise standard
    // error joins standard output. Throws on failure; a program that cannot be
    // executed shows only in getResult. Called at most once.
    void start(const char* workDir, bool separateError);

    // The next line of output, recorded in the chosen target; null at end of
    // output. Valid until the next read. See LineReader::readLine for the
    // timeout.
    virtual const char* nextLine(int timeoutSeconds);
    // True when nextLine will return a line without blocking.
    bool hasBufferedLine();

    // start (no working directory, standard error merged), nextLine until end
    // of output, getResult.
    int run();
    // Waits for the child (once) and returns the decoded result; the line
    // reader is gone afterwards.
    int getResult();
    // Asks the child to stop (SIGTERM) and returns at once; when the signal
    // cannot be sent, creates "/tmp/Dvlcancel-<pid>" for a privileged child to see.
    void cancel();
    // SIGTERM to a running child, then getResult.
    void terminate();

    // How a result came about, for a message: "exited with status 2",
    // "killed by signal 9", "could not be executed", ...
    static std::string describeResult(int result);

    pid_t getPid() const { return pid; }
    const char* program() const { return args[0].c_str(); }

    // Raw access for callers that move data through the child themselves. The
    // parent's ends of the pipes, -1 when absent.
    int inputFd() const { return stdinPipe[1]; }
    int outputFd() const { return stdoutPipe[0]; }
    int errorFd() const { return stderrPipe[0]; }
    // Hands the parent's end of the child's standard output over to the
    // caller (to become another child's input, setInput); -1 when absent.
    int releaseOutput();
    // The child sees end of input.
    void closeInput();
    // Closes the parent's end of the child's standard output, for a child
    // that feeds another one: once its reader is gone it ends on a broken
    // pipe instead of waiting for a reader that never comes.
    void closeOutput();
    // One non-blocking write to the child's standard input; the result of write(2).
    ssize_t writeInput(const void* data, size_t length);
    // Writes all of `data` to the child's standard input, waiting while the
    // pipe is full. Throws "timeout" when the pipe accepts nothing for
    // `timeoutSeconds` (LineReader time units; 0 or less waits without limit).
    // False when the child's end is closed or absent before all is written.
    bool writeAllInput(const char* data, size_t length, int timeoutSeconds);
    // One non-blocking read of the child's standard output; the result of read(2).
    ssize_t readOutput(void* data, size_t length);
    // Blocks until standard output is readable or standard input is writable
    // (whichever of them is open); returns at once when neither is.
    void waitForIO();

private:
    enum class Recording { None, MainLog, File };

    // Configuration items read by this class; the one place that looks them up.
    static std::string textSetting(const char* item);
    static int intSetting(const char* item);

    void addSlot(const char* text);
    void record(const char* line);
    void closeRecordingFile();

    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> extraEnvironment;
    pid_t pid = -1;
    int result = -1;
    bool inputSupplied = false;
    int outputPipeBytes = 0;
    // [0] read end, [1] write end. The child keeps stdinPipe[0], stdoutPipe[1]
    // and stderrPipe[1]; the parent keeps the other sides.
    int stdinPipe[2] = {-1, -1};
    int stdoutPipe[2] = {-1, -1};
    int stderrPipe[2] = {-1, -1};
    std::unique_ptr<LineReader> reader;
    Recording recording = Recording::None;
    FILE* recordingFile = nullptr;
};
