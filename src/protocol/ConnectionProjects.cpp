// Projects: the client's project description saved as recorded command lines
// in projectsDir/<user>/<name>, replayed as HINT lines, and listed with the
// figures of the spool session of the same name.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Connection.h"
#include "protocol/ConnectionLimits.h"
#include "protocol/NameRules.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Session.h"
#include "protocol/Store.h"

namespace {

// The words of the client's project vocabulary; the server keeps their lines
// and does not interpret them.
bool isProjectWord(const char* command) {
    for (const char* word : {"add", "boot", "medium", "mkdir", "mv", "rm", "type"})
        if (strcasecmp(command, word) == 0)
            return true;
    return false;
}

constexpr size_t kMaxProjectPath = 1023;

// Guards `limits`; a leaf lock.
// The number and the total size of the files in a user's project directory,
// leaving out the entry `except`.
void measureProjects(const std::string& directory, const std::string& except, int& count,
                     long long& bytes) {
    count = 0;
    bytes = 0;
    for (const std::string& name : Directory(directory).names()) {
        if (name == except)
            continue;
        ++count;
        struct stat info {};
        if (lstat((directory + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
            bytes += static_cast<long long>(info.st_size);
    }
}

}  // namespace

std::string Connection::projectPath(const char* name) const {
    const std::string path = Config::current()->active().projectsDir().str() + "/" +
                             NameRules::pathComponent(sessionUserPart()) + "/" + name;
    // A cut path would name another file.
    if (path.size() > kMaxProjectPath)
        throw new Exception("Cannot open %s", path.c_str());
    return path;
}

void Connection::closeProject() {
    projectFile.reset();
    projectFilePath.clear();
}

bool Connection::recordProjectLine(const char* command) {
    if (!projectFile)
        return false;
    if (command && strcasecmp(command, "list") == 0)
        return false;
    if (!command || !isProjectWord(command)) {
        closeProject();
        return false;
    }
    // Refused lines keep the file open, so the rest of a pipelined project
    // is refused as well rather than taken for unknown commands.
    const long long length = static_cast<long long>(strlen(lineBuffer)) + 1;
    const ConnectionLimits::DiskLimits bounds = ConnectionLimits::diskLimits();
    if (projectBytes + length > bounds.projectFileBytes ||
        otherProjectBytes + projectBytes + length > bounds.userProjectBytes)
        throw new Exception("project too big");
    FILE* file = projectFile.get();
    if (fputs(lineBuffer, file) == EOF || fputc('\n', file) == EOF || fflush(file) != 0) {
        const std::string path = projectFilePath;
        closeProject();
        throw new Exception("Cannot write %s", path.c_str());
    }
    projectBytes += length;
    replyOKText("");
    return true;
}

void Connection::commandSaveProject(const Words& words) {
    requireLogin();
    if (words.count != 2)
        throw new Exception("error in command");
    NameRules::checkProjectName(words.word[1]);
    closeProject();
    const std::string path = projectPath(words.word[1]);
    int others = 0;
    measureProjects(path.substr(0, path.rfind('/')), words.word[1], others, otherProjectBytes);
    struct stat existing {};
    if (others >= ConnectionLimits::diskLimits().projectsPerUser &&
        lstat(path.c_str(), &existing) != 0)
        throw new Exception("too many projects");
    makeParentDirectories(path.c_str());
    projectFile.reset(fopen(path.c_str(), "we"));
    if (!projectFile)
        throw new Exception("Cannot open %s", path.c_str());
    projectFilePath = path;
    projectBytes = 0;
    Log::instance().logf(3, "project %s started", words.word[1]);
    replyOKText("");
}

void Connection::commandLoadProject(const Words& words) {
    requireLogin();
    if (words.count != 2)
        throw new Exception("error in command");
    NameRules::checkProjectName(words.word[1]);
    closeProject();
    const std::string path = projectPath(words.word[1]);
    FilePointer file(fopen(path.c_str(), "re"));
    if (!file)
        throw new Exception("Cannot open %s", path.c_str());
    // Longer lines arrive in pieces of 1023 characters.
    char piece[kLineSize];
    bool continued = false;
    while (fgets(piece, sizeof piece, file.get())) {
        const size_t length = strlen(piece);
        const bool ended = length > 0 && piece[length - 1] == '\n';
        if (ended)
            piece[length - 1] = '\0';
        if (!(continued && ended && length == 1))
            sendLine("HINT", piece);
        continued = !ended;
    }
    replyOKText("");
}

void Connection::commandListProjects(const Words&) {
    const std::string directory = Config::current()->active().projectsDir().str() + "/" +
                                  NameRules::pathComponent(sessionUserPart());
    const std::optional<std::vector<std::string>> names = Directory::sortedNamesIn(directory);
    if (!names)
        throw new Exception("Cannot open the directory %s", directory.c_str());

    std::shared_ptr<Store> store = RuntimeObjects::store();
    for (const std::string& name : *names) {
        int files = 0, tracks = 0, sizeKB = 0;
        if (store)
            store->sessionInfo(sessionUserPart(), name, files, tracks, sizeKB);
        struct stat info {};
        const long long modified = stat((directory + "/" + name).c_str(), &info) == 0
                                       ? static_cast<long long>(info.st_mtime)
                                       : 0;
        sendLinef("HINT", "%s %d %d %d %lld", Session::encodeName(name).c_str(), files, tracks,
                  sizeKB, modified);
    }
    replyOKText("");
}
