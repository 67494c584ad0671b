// A fake client connection for protocol tests: the session reads what the
// test sends through one end of a socket pair and its lines are captured,
// plus scoped configuration values and a log capture.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/Config.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "foundation/UniqueFd.h"
#include "protocol/Connection.h"
#include "protocol/Edition.h"
#include "protocol/Job.h"
#include "protocol/RecordingTools.h"
#include "support/LogCapture.h"
#include "support/ScopedConfig.h"
#include "support/TestSupport.h"

namespace protocoltest {

// A connection whose output is kept instead of sent.
class CapturingSocket : public Socket {
public:
    explicit CapturingSocket(int fd) : Socket(fd) { setCloseWait(std::chrono::milliseconds(0)); }
    int write(const char* data, int length) override {
        std::lock_guard<std::mutex> guard(lock);
        output.append(data, static_cast<size_t>(length));
        return length;
    }
    // Everything written since the last call.
    std::string take() {
        std::lock_guard<std::mutex> guard(lock);
        std::string all;
        all.swap(output);
        return all;
    }

private:
    std::mutex lock;
    std::string output;
};

// The plain server's edition with recording tools of a test's own: each job
// gets what `make` returns for it.
class ToolsEdition : public Edition {
public:
    using Make = std::function<std::unique_ptr<RecordingTools>(Job& job)>;
    explicit ToolsEdition(Make make) : make(std::move(make)) {}
    explicit ToolsEdition(std::function<std::unique_ptr<RecordingTools>()> make)
        : make([make = std::move(make)](Job&) { return make(); }) {}
    std::unique_ptr<RecordingTools> toolsFor(Job& job) override { return make(job); }

private:
    Make make;
};

// A Connection over a socket pair; the test plays the client on the other
// end. `edition` is the plain server when null.
class FakeConnection {
public:
    explicit FakeConnection(std::shared_ptr<Edition> edition = nullptr) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        peer.reset(fds[1]);
        socket = std::make_unique<CapturingSocket>(fds[0]);
        server = std::make_unique<Connection>(socket.get(), std::move(edition));
    }

    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(peer.get(), bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("write failed");
            done += static_cast<size_t>(n);
        }
    }
    // The client ends its side: the session reads the end of input.
    void hangUp() { ::shutdown(peer.get(), SHUT_WR); }

    // The lines the session sent since the last call, without line ends.
    std::vector<std::string> lines() {
        std::vector<std::string> result;
        std::istringstream all(socket->take());
        for (std::string line; std::getline(all, line);)
            result.push_back(line);
        return result;
    }
    // Sends `line` and a LF, runs one command and returns what it sent.
    std::vector<std::string> command(const std::string& line) {
        send(line + "\n");
        server->processCommand();
        return lines();
    }

    // A job of this connection with its options and session as they stand
    // (a plain server's job: no recording tools).
    std::unique_ptr<Job> job() {
        return std::make_unique<Job>(*server, std::make_shared<Edition>(), server->jobOwner(),
                                     server->options, server->session.get());
    }

    UniqueFd peer;
    std::unique_ptr<CapturingSocket> socket;
    std::unique_ptr<Connection> server;
};

// Sets the active value of a configuration item for one test.
class ScopedItem {
public:
    ScopedItem(const char* name, ConfigItem::Value value) {
        config->item(config->itemIndex(name)).activeValue = std::move(value);
    }

private:
    testsupport::ScopedConfig config;
};

// Runs `work` on a daemon Thread (which has its own Thread object, as
// connection and writer threads do) and waits for it.
inline void runOnThread(std::function<void()> work) {
    class Worker : public Thread {
    public:
        explicit Worker(std::function<void()> work) : work(std::move(work)) {}
        void run() override {
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        }
        std::promise<void> done;

    private:
        std::function<void()> work;
    };
    auto* worker = new Worker(std::move(work));
    std::future<void> finished = worker->done.get_future();
    if (worker->start() != 0) {
        delete worker;
        throw std::runtime_error("thread start failed");
    }
    finished.get();
}

}  // namespace protocoltest
