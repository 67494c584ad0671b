// The export directory: files on the server that clients list, examine and
// link into their sessions, with the checksum listing of what they link.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "protocol/Connection.h"
#include "protocol/ExportDirectory.h"
#include "protocol/Md5Listing.h"
#include "protocol/NameRules.h"
#include "protocol/Session.h"

namespace {

// The client's verify program, kept with the daemon's programs when the
// export directory has none of its own.
constexpr const char* kVerifyProgram = "MD5Verify.jar";

// Built anew from the current configuration for each command, so a changed export directory
// applies from the next command on.
ExportDirectory exportDirectory() {
    return ExportDirectory(Config::current()->active().exportDir().str());
}

// "tools/a.jar" gives "a.jar"; a path without a slash comes back whole, and one ending in a slash
// gives an empty string.
std::string lastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Connection::commandList(const Words& words) {
    if (words.count != 2)
        throw new Exception("error in command");
    NameRules::checkFileName(words.word[1]);
    const ExportDirectory exports = exportDirectory();
    const std::optional<std::string> directory = exports.resolve(exports.pathOf(words.word[1]));
    // A path that does not resolve and one whose names cannot be listed both end up empty here,
    // and so share one error. An empty directory is no error: it sends just the final line.
    const std::optional<std::vector<std::string>> names =
        directory ? Directory::sortedNamesIn(*directory) : std::nullopt;
    if (!names)
        throw new Exception("not a directory");
    for (const std::string& name : *names)
        sendLine("HINT", exports.entryText(*directory, name));
    replyOKText("list done");
}

void Connection::commandStat(const Words& words) {
    if (words.count != 2)
        throw new Exception("error in command");
    NameRules::checkFileName(words.word[1]);
    const ExportDirectory exports = exportDirectory();
    const std::optional<std::string> path = exports.resolve(exports.pathOf(words.word[1]));
    if (!path)
        throw new Exception("does not exist");
    sendLine("HINT", exports.statText(*path));
    replyOKText("");
}

// Resolves the source inside the export directory, links it into the open session under the target
// name and, on request, sends the checksum listing before the final reply.
void Connection::commandLinkFile(const Words& words) {
    if (words.count != 3 && words.count != 4)
        throw new Exception("error in command");
    requireSession();
    const char* source = words.word[1];
    const char* target = words.word[2];
    NameRules::checkFileName(source);
    NameRules::checkFileName(target);
    const ExportDirectory exports = exportDirectory();
    std::string path = exports.pathOf(source);
    std::optional<std::string> real = exports.resolve(path);
    // Tried only after the normal lookup has failed, so a copy in the export directory wins. The
    // source may name any folder, as the last component alone is compared.
    if (!real && lastComponent(path) == kVerifyProgram) {
        path = Config::current()->active().binDir().str() + "/" + kVerifyProgram;
        if (File::exists(path))
            real = path;
    }
    // After a failed fallback, path names the file in the program directory, and that is the path
    // reported.
    if (!real)
        throw new Exception("The file %s does not exist on the server", path.c_str());
    // The link names the checked place, not a path that could be redirected.
    session->linkFile(*real, target);
    // The word matches in any case; a different fourth word is ignored without an error.
    if (words.count == 4 && strcasecmp(words.word[3], "md5") == 0) {
        Md5Listing listing(exports,
                           [this](int code, const std::string& text) { sendCode(code, text, 10); });
        // Lists the same resolved path that was linked, so the checksums belong to the file the
        // session received.
        listing.list(*real, target);
    }
    replyOKText("file linked");
}
