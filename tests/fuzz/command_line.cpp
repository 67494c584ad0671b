// Feeds arbitrary bytes as a client's command lines to a protocol session:
// the line reader, the control-character rule, word splitting, argument
// decoding, the anonymous-use gate and the commands. The session reads from
// a pipe and its replies are counted, not sent.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/Config.h"
#include "foundation/Socket.h"
#include "protocol/Connection.h"

namespace {

// A pipe holds this much without a reader.
constexpr size_t kMaxInput = 60000;

class DiscardingSocket : public Socket {
public:
    explicit DiscardingSocket(int fd) : Socket(fd) { setCloseWait(std::chrono::milliseconds(0)); }
    int write(const char* data, int length) override {
        // Every reply is exactly one line.
        if (length <= 0 || data[length - 1] != '\n' || memchr(data, '\n', length - 1))
            __builtin_trap();
        return length;
    }
};

// Publishes a copy of the configuration with the item set.
void setBoolean(const char* name, bool value) {
    std::shared_ptr<Config> config = Config::current()->copy();
    config->item(config->itemIndex(name)).activeValue = Boolean(value);
    Config::publish(std::move(config));
}

// The saved unknown lines and the history of each session go to the
// configured directories; their defaults are the machine's own, so the
// target works in a directory of its own, removed when it ends.
std::string scratch;

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravnel-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        __builtin_trap();
    scratch = pattern;
    atexit(removeScratch);
    std::shared_ptr<Config> config = Config::current()->copy();
    for (const char* item : {"logDir", "spoolDir", "projectsDir", "exportDir"}) {
        const std::string dir = scratch + "/" + item;
        mkdir(dir.c_str(), 0700);
        config->item(config->itemIndex(item)).activeValue = String(dir.c_str());
    }
    Config::publish(std::move(config));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput)
        return 0;
    // The first byte chooses the settings and the protocol level to start with.
    setBoolean("useUTF8", data[0] & 1);
    setBoolean("anonymousUse", data[0] & 2);
    // No accounts object is built here, so the account commands stop after
    // checking their words: no record is written, no mail sent, no gate run.
    setBoolean("PAM", false);

    int fds[2];
    if (pipe(fds) != 0)
        return 0;
    if (write(fds[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        __builtin_trap();
    close(fds[1]);

    DiscardingSocket socket(fds[0]);
    Connection server(&socket);
    server.options.protocolLevel = (data[0] >> 2) % 8;
    for (size_t commands = 0; !server.quitRequested && commands <= size; ++commands) {
        server.processCommand();
        if (server.openCommands.load() != 0)
            __builtin_trap();
    }
    return 0;
}
