/*
 * Turns the client's current line into a call of one handler. dispatch splits a copy of the line
 * into words, decodes the arguments, logs the command with passwords masked, applies the login
 * rule and then looks the command word up in kCommands. Refusals leave as thrown Exception
 * pointers, so the caller has to turn them into replies. The words point into wordBuffer while
 * lineBuffer keeps the raw line, which logging and saveLineStr still need. The feature lines of
 * the greeting and the handlers that need little more than connection state follow.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"

namespace {

// The range from tab to carriage return also takes in line feed, vertical tab and form feed, so a
// line end left in the buffer never becomes part of a word.
bool isWhiteSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Commands an anonymous client may send when anonymous use is off.
bool allowedWithoutLogin(const char* command) {
    for (const char* allowed :
         {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"})
        if (strcasecmp(command, allowed) == 0)
            return true;
    return false;
}

// A clear password of login or changePassword stays in the line buffers no
// longer than its command runs.
class PasswordWipe {
public:
    // A null `password` means the command carries none, and the destructor then leaves both
    // buffers alone.
    PasswordWipe(char* line, size_t lineSize, char* password)
        : line(line), lineSize(lineSize), password(password) {}
    ~PasswordWipe() {
        if (!password)
            return;
        // explicit_bzero is used because a plain memset of a buffer that is not read again may be
        // optimised away.
        explicit_bzero(password, strlen(password));
        explicit_bzero(line, lineSize);
    }
    // A copy would wipe the buffers when it ends, while the command may still be reading its
    // password.
    PasswordWipe(const PasswordWipe&) = delete;
    PasswordWipe& operator=(const PasswordWipe&) = delete;

private:
    // Borrowed pointers into the connection's buffers; nothing here is freed.
    char* line;
    size_t lineSize;
    char* password;
};

// A decimal number as the older clients send it; false when none leads.
bool parseNumber(const char* text, int& value) {
    // Leading blanks are skipped and trailing text is ignored, so "4x" gives 4. A null `text`
    // gives false and leaves `value` unset.
    return text && sscanf(text, "%d", &value) == 1;
}

}  // namespace

// Command words are compared without regard to case.
const Server::Command Server::kCommands[] = {
    {"blank", &Server::commandBlank},
    {"burnSession", &Server::commandBurnSession},
    {"cancel", &Server::commandWithoutReply},
    {"changePassword", &Server::commandChangePassword},
    {"client", &Server::commandNoop},
    {"closeSession", &Server::commandCloseSession},
    {"createImage", &Server::commandCreateImage},
    {"getSessionInfo", &Server::commandGetSessionInfo},
    {"listSessions", &Server::commandListSessions},
    {"mkdir", &Server::commandMkdir},
    {"newSession", &Server::commandNewSession},
    {"openSession", &Server::commandOpenSession},
    {"putDummy", &Server::commandPutDummy},
    {"putFile", &Server::commandPutFile},
    {"putFileContinue", &Server::commandPutFileContinue},
    {"putFileEnd", &Server::commandPutFileEnd},
    {"putFileStart", &Server::commandPutFileStart},
    {"remove", &Server::commandRemove},
    {"login", &Server::commandLogin},
    {"newAccount", &Server::commandNewAccount},
    {"noop", &Server::commandNoop},
    {"quit", &Server::commandQuit},
    {"resetOptions", &Server::commandResetOptions},
    {"setAcceptEmptyCD", &Server::commandWithoutReply},
    {"setAcceptKey2", &Server::commandWithoutReply},
    {"setAcceptMedium", &Server::commandWithoutReply},
    {"setAcceptWithoutUserID", &Server::commandWithoutReply},
    {"setProtocol", &Server::commandSetProtocol},
    {"system", &Server::commandSystem},
    {"user", &Server::commandUser},
    {"vm", &Server::commandNoop},
    // The set... commands, projects, the export directory and tracks.
    {"setAcceptKey", &Server::commandSetAcceptKey},
    {"setBlankTOC", &Server::commandSetFlag},
    {"setBootImage", &Server::commandSetBootImage},
    {"setBurnOffline", &Server::commandSetFlag},
    {"setCloseCD", &Server::commandSetFlag},
    {"setCopies", &Server::commandSetCopies},
    {"setDAO", &Server::commandSetFlag},
    {"setDVDVideo", &Server::commandSetFlag},
    {"setFormat", &Server::commandSetFlag},
    {"setHFS", &Server::commandSetFlag},
    {"setHideContents", &Server::commandSetFlag},
    {"setJoliet", &Server::commandSetFlag},
    {"setLaserOff", &Server::commandSetFlag},
    {"setMedium", &Server::commandSetMedium},
    {"setOverburn", &Server::commandSetOverburn},
    {"setProjectInfo", &Server::commandSetProjectInfo},
    {"setRejectEmptyCD", &Server::commandSetFlag},
    {"setRejectWithoutUserID", &Server::commandSetFlag},
    {"setRockRidge", &Server::commandSetFlag},
    {"setShowCdrecord", &Server::commandSetShowCdrecord},
    {"setShowMkisofs", &Server::commandSetShowMkisofs},
    {"setSpeed", &Server::commandSetSpeed},
    {"setVerify", &Server::commandSetVerify},
    {"setVolumeID", &Server::commandSetVolumeID},
    {"setWaitForEmptyCD", &Server::commandSetWaitForEmptyCD},
    {"setWriteProtection", &Server::commandSetWriteProtection},
    {"setWriter", &Server::commandSetWriter},
    {"listProjects", &Server::commandListProjects},
    {"loadProject", &Server::commandLoadProject},
    {"saveProject", &Server::commandSaveProject},
    {"linkFile", &Server::commandLinkFile},
    {"linkTrack", &Server::commandLinkTrack},
    {"list", &Server::commandList},
    {"putTrack", &Server::commandPutTrack},
    {"stat", &Server::commandStat},
    // Reading and copying discs.
    {"burnCopy", &Server::commandBurnCopy},
    {"readImage", &Server::commandReadImage},
};

// The returned words are pointers into wordBuffer, so they hold only until the next call. "stat  a
// b" gives three words, as a run of blanks counts as one separator. Whatever follows the
// kMaxWords-th word is dropped.
Server::Words Server::splitWords() {
    memcpy(wordBuffer, lineBuffer, sizeof wordBuffer);
    wordBuffer[kLineSize - 1] = '\0';
    Words words;
    char* p = wordBuffer;
    while (words.count < kMaxWords) {
        while (isWhiteSpace(*p))
            ++p;
        if (!*p)
            break;
        words.word[words.count++] = p;
        while (*p && !isWhiteSpace(*p))
            ++p;
        // Steps over the separator only when there is one; at the end of the line it would carry
        // `p` past the terminator.
        if (*p)
            *p++ = '\0';
    }
    return words;
}

// "login joe secret" is logged as "login joe xxxx", and changePassword shows no argument at all.
// Any new command that takes a password needs a branch here, because the last branch logs the raw
// line.
void Server::logCommandLine(const Words& words) const {
    Log& log = Log::instance();
    const char* command = words.arg(0);
    if (command && strcasecmp(command, "login") == 0) {
        std::string text = command;
        if (words.count > 1)
            text += std::string(" ") + words.word[1];
        log.log(2, text + " xxxx");
    } else if (command && strcasecmp(command, "changePassword") == 0) {
        log.log(2, std::string(command) + " xxxx");
    } else {
        // Seven characters are compared, so putFileStart, putFileContinue and putFileEnd count as
        // uploads too and go to the higher level 4.
        bool upload = command && (strncasecmp(command, "putFile", 7) == 0 ||
                                  strcasecmp(command, "mkdir") == 0);
        log.logf(upload ? 4 : 3, "command: <%s>", lineBuffer);
    }
}

void Server::dispatch() {
    // Counted before anything below can throw. commandWithoutReply takes the count back for
    // commands that owe no final line.
    ++openCommands;
    Words words = splitWords();
    // Decoding comes after splitting, so a blank produced by an escape stays inside its argument.
    // The command word itself is not decoded.
    for (int i = 1; i < words.count; ++i)
        decodeArgument(words.word[i]);

    const char* command = words.arg(0);
    char* password = nullptr;
    if (command && strcasecmp(command, "login") == 0)
        password = words.word[2];
    else if (command && strcasecmp(command, "changePassword") == 0)
        password = words.word[1];
    // Lives until dispatch is left, by return or by exception, so a handler must not keep a
    // pointer to the password beyond its own run.
    const PasswordWipe wipe(lineBuffer, sizeof lineBuffer, password);
    logCommandLine(words);

    if (!loggedIn() && !Config::current()->active().anonymousUse() &&
        !(command && allowedWithoutLogin(command)))
        throw new Exception("Anonymous use is not permitted.");
    // Asked before the table and before the check for an empty line, so it must cope with a null
    // `command`. When it returns true the line is used up and no handler runs.
    if (recordProjectLine(command))
        return;
    if (!command)
        throw new Exception("empty command");

    // The first match wins. commandStarting gets the spelling of the table, not the one the client
    // typed.
    for (const Command& entry : kCommands) {
        if (strcasecmp(command, entry.name) == 0) {
            commandStarting(entry.name);
            (this->*entry.handler)(words);
            return;
        }
    }
    // Saved before the throw, while lineBuffer still holds the line as it came.
    saveLineStr();
    throw new Exception("unknown command");
}

// ---- The feature listing of the greeting.

void Server::sendFeatures() {
    // Holding the snapshot keeps one configuration alive for the whole listing, even if a reload
    // publishes another meanwhile.
    std::shared_ptr<const Config> snapshot = Config::current();
    const Config& config = *snapshot;
    // A feature that is off is not mentioned, so the client learns of it by the missing line.
    auto flag = [&](bool on, const char* line) {
        if (on)
            sendLine("HINT", line);
    };
    flag(config.active().anonymousUse(), "anonymousUse");
    flag(config.active().askForProjectInfo(), "askForProjectInfo");
    flag(config.active().audioCDSupport(), "audioCDSupport");
    flag(config.active().cdrdao(), "cdrdao");
    if (copyPossible())
        sendLine("HINT", "copySupport");
    sendLinef("HINT", "defaultSpeed %d %d %d", config.active().defaultSpeed(),
              config.active().defaultSpeedAudio(), config.active().defaultSpeedCDRW());
    // The value 2 is conveyed by leaving the line out; other values, 0 included, are sent.
    int md5 = config.active().featureCalculateMD5();
    if (md5 != 2)
        sendLinef("HINT", "md5=%d", md5);
    flag(config.active().PAM(), "managedAccounts");
    if (config.maxCopies > 1)
        sendLinef("HINT", "maxCopies %d", config.maxCopies);
    sendLinef("HINT", "maxSpeed %d", config.writers.maxSpeed);
    sendLinef("HINT", "maxMBTransferPerProject %d", config.active().maxMBytesPerSession());
    flag(config.active().MP3decoding(), "mp3");
    flag(config.active().oggDecoding(), "ogg");
    flag(config.active().overburnSupport(), "overburnSupport");
    int verify = config.active().verify();
    if (verify > 0)
        sendLinef("HINT", "verify=%d", verify);
}

// ---- The commands.

// client, noop, vm: accepted and ignored.
void Server::commandNoop(const Words&) {
    replyOKText("");
}

// Only sets a flag after the reply; ending the connection is left to whoever reads quitRequested.
void Server::commandQuit(const Words&) {
    Log::instance().log(3, "connection terminated by client");
    replyOKText("");
    quitRequested = true;
}

// The protocol level survives, and closeCD, joliet and rockRidge go back to 1 at level 1 but to 0
// at other levels. showCdrecord and showMkisofs are not part of the options and stay as they are.
void Server::commandResetOptions(const Words&) {
    options.reset();
    replyOKText("");
}

void Server::commandSetProtocol(const Words& words) {
    int level;
    if (words.count != 2 || !parseNumber(words.word[1], level))
        throw new Exception("invalid");
    // Options already set are not recomputed: after "setProtocol 4" on a new connection closeCD is
    // still 1 from level 1, until resetOptions makes it 0.
    options.protocolLevel = level;
    // One-way: a later change to level 1 does not switch the two outputs off again.
    if (level >= 2) {
        showCdrecord = true;
        showMkisofs = true;
    }
    replyOKText("");
}

// cancel and the accept commands outside a wait for a disc: the command owes
// no final line.
void Server::commandWithoutReply(const Words&) {
    // Balances the increment in dispatch; otherwise the command would stay counted as open.
    --openCommands;
}
