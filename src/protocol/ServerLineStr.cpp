// Unknown command lines are kept in the log directory, one file each, so the
// administrator can see what a client sent that the server does not know.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "foundation/File.h"
#include "foundation/Log.h"
#include "foundation/UniqueFd.h"
#include "protocol/Server.h"

namespace {

// Numbers the saved lines of the process; never reset.
std::atomic<int> lineStrCounter{0};

}  // namespace

void Server::saveLineStr() {
    saveLineStr(Config::current()->getActiveValue("logDir").str(), lineBuffer);
}

void Server::saveLineStr(const std::string& logDir, const char* line) {
    const int number = lineStrCounter.fetch_add(1);
    char name[64];
    snprintf(name, sizeof name, "/lineStr/pid%04d.%03d", static_cast<int>(getpid()), number);
    const std::string path = logDir + name;
    makeParentDirectories(path.c_str());

    // The line up to its end, then zero bytes: nothing of an earlier line.
    char content[kLineSize] = {};
    memcpy(content, line, strnlen(line, sizeof content - 1));
    UniqueFd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
        Log::instance().log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    if (!file.writeAll(std::string(content, sizeof content)))
        Log::instance().log(3, "saveLineStr(): n != sizeof lineStr");
}
