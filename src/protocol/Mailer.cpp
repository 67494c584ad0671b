/*
 * Runs a mail program as a child process, feeds it the message through a pipe and collects its
 * output and exit status under a single deadline. The sequence in send matters: write the message,
 * close the input, read until the exit shows, then reap the child. Background mails call the same
 * send on a thread of their own and are counted, which is what waitForBackground waits on. The
 * settings lock is held only to copy or change shared values, not while the program runs.
 */
#include "protocol/Mailer.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PollWait.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"

namespace {

std::atomic<long long> timeLimitMs{Mailer::kTimeLimit.count()};

// Guards the program name and the count of background mails; a leaf lock.
std::mutex settingsLock;
std::string program = "mail";
int backgroundRuns = 0;
std::condition_variable backgroundDone;

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    // The cast cuts off fractions, so less than one millisecond left already gives 0, which send
    // takes as time up.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// True once the child has ended (it is not reaped here).
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the exit status in place for getResult to collect. The si_pid test is needed
    // because waitid with WNOHANG also returns 0 while the child still runs, with si_pid left at
    // 0.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

class BackgroundMail : public Thread {
public:
    BackgroundMail(std::string subject, std::string address, std::string message)
        : subject(std::move(subject)), address(std::move(address)), message(std::move(message)) {}

    void run() override {
        // However the run ends, it no longer counts as running.
        struct Done {
            // As a destructor this runs on every way out of run, so an exception cannot leave the
            // count too high and waitForBackground stuck.
            ~Done() {
                std::lock_guard<std::mutex> guard(settingsLock);
                --backgroundRuns;
                backgroundDone.notify_all();
            }
        } done;
        try {
            const bool sent = Mailer::send(subject, address, message);
            Log::instance().logf(2, "Mailer: mail to %s %s", address.c_str(),
                                 sent ? "sent" : "failed");
        } catch (Exception* e) {
            // The exception arrives as a raw pointer, so this handler owns it and frees it after
            // logging.
            std::unique_ptr<Exception> owned(e);
            Log::instance().logf(1, "Mailer: %s", owned->message.cstr());
        } catch (const std::exception& e) {
            Log::instance().logf(1, "Mailer: %s", e.what());
        }
    }

private:
    std::string subject, address, message;
};

}  // namespace

void Mailer::setTimeLimit(std::chrono::milliseconds limit) {
    timeLimitMs = limit.count();
}

void Mailer::setProgram(const std::string& name) {
    std::lock_guard<std::mutex> guard(settingsLock);
    program = name;
}

bool Mailer::send(const std::string& subject, const std::string& address,
                  const std::string& message,
                  const std::function<void(const std::string&)>& onLine) {
    std::string name;
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        name = program;
    }
    // One deadline covers writing, reading and the wait for the exit together. The limit is read
    // once, so a later setTimeLimit affects only later runs.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeLimitMs.load());
    Process mail(name.c_str());
    mail.addArg("-s");
    // The text goes in through "%s" because the argument is a format; a percent sign in a subject
    // would otherwise be read as a conversion.
    mail.addArg("%s", subject.c_str());
    mail.addArg("%s", address.c_str());
    mail.logCommandLine();
    mail.start(nullptr, false);

    // The message, while the program takes it.
    size_t written = 0;
    while (written < message.size()) {
        // Running out of time here leaves written short of the message size, so the result is
        // false even if the program then exits with 0.
        if (PollWait::until(mail.inputFd(), POLLOUT, deadline) != PollWait::Result::Ready)
            break;
        const ssize_t n = mail.writeInput(message.data() + written, message.size() - written);
        // EAGAIN and EINTR only mean trying again; another error ends the writing, and the output
        // is still read below.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (n > 0)
            written += static_cast<size_t>(n);
    }
    // The end of input tells the program that the message is complete; one that reads to the end
    // would otherwise wait until it is killed.
    mail.closeInput();

    // Its output up to its end, then its exit; nothing after the deadline.
    std::string pending;
    bool ended = false;
    bool outputClosed = false;
    while (!ended) {
        const int left = millisecondsLeft(deadline);
        if (left == 0)
            break;
        // Once the output has ended, only the exit is waited for.
        pollfd out{outputClosed ? -1 : mail.outputFd(), POLLIN, 0};
        // An exit does not wake poll by itself, so each round lasts at most 50 ms before hasEnded
        // is asked. With a descriptor of -1 poll ignores the entry and simply pauses.
        if (poll(&out, 1, std::min(left, 50)) < 0 && errno != EINTR)
            break;
        if (out.revents) {
            char block[1024];
            const ssize_t n = mail.readOutput(block, sizeof block);
            if (n > 0) {
                pending.append(block, static_cast<size_t>(n));
                // Only whole lines are handed on: "ab\ncd" delivers "ab" and keeps "cd" until its
                // end arrives.
                for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
                    if (onLine)
                        onLine(pending.substr(0, eol));
                    pending.erase(0, eol + 1);
                }
                // Goes back for more output before checking for the exit, so lines written just
                // before the program ended are still read.
                continue;
            }
            outputClosed = true;
        }
        ended = hasEnded(mail.getPid());
    }
    // A last line without a newline is still in pending and is delivered here.
    if (!pending.empty() && onLine)
        onLine(pending);
    if (!ended) {
        Log::instance().logf(1, "Mailer: %s did not finish in time, killed", name.c_str());
        // The child has not been reaped yet, so its pid cannot belong to another process;
        // getResult then collects it.
        kill(mail.getPid(), SIGKILL);
        mail.getResult();
        return false;
    }
    // Exit status 0 is not enough: a program that ended without taking the whole message counts as
    // failed.
    return mail.getResult() == 0 && written == message.size();
}

void Mailer::sendInBackground(const std::string& subject, const std::string& address,
                              const std::string& message) {
    {
        // Counted before the thread starts, so a waitForBackground call right after this one
        // already sees the mail.
        std::lock_guard<std::mutex> guard(settingsLock);
        ++backgroundRuns;
    }
    auto* thread = new BackgroundMail(subject, address, message);
    // Without a thread, run and its Done object never come into play, so the count is taken back
    // here.
    if (thread->start() != 0) {
        delete thread;
        Log::instance().log(1, "Mailer: no thread for the mail");
        std::lock_guard<std::mutex> guard(settingsLock);
        --backgroundRuns;
        backgroundDone.notify_all();
    }
}

void Mailer::waitForBackground() {
    std::unique_lock<std::mutex> guard(settingsLock);
    backgroundDone.wait(guard, [] { return backgroundRuns == 0; });
}
