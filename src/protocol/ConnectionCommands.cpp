/*
 * Splits one received line into words, picks the handler for the first word from a table and runs
 * it. dispatch drives the path: count the command, split, decode the arguments, log with passwords
 * masked, check the login, offer the line to the project recorder, then search the table. The
 * words point into wordBuffer while lineBuffer keeps the raw line, so both buffers must stay
 * untouched until the handler returns. Failures leave as thrown Exception pointers for the caller.
 * The feature listing and a few small commands follow.
 */
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Connection.h"
#include "protocol/Edition.h"

namespace {

bool isWhiteSpace(char c) {
    // The range from tab to carriage return also takes in newline, vertical tab and form feed, and
    // the test doesn't depend on the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Commands an anonymous client may send when anonymous use is off.
bool allowedWithoutLogin(const char* command) {
    // The whole word must match, in any case: "LOGIN" passes, "log" does not.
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
    // Keeps bare pointers and owns nothing, so both buffers must outlive the object.
    PasswordWipe(char* line, size_t lineSize, char* password)
        : line(line), lineSize(lineSize), password(password) {}
    // Runs however dispatch is left, by return or by exception. explicit_bzero is used because the
    // compiler may drop a plain memset on memory that is not read again.
    ~PasswordWipe() {
        // A null password means that the command carries none; the line is then left as it is.
        if (!password)
            return;
        // The length is taken here, after the command has run, so the password must still end in a
        // null byte within its buffer.
        explicit_bzero(password, strlen(password));
        explicit_bzero(line, lineSize);
    }
    // A copy would wipe the same buffers a second time, possibly while they are still in use.
    PasswordWipe(const PasswordWipe&) = delete;
    PasswordWipe& operator=(const PasswordWipe&) = delete;

private:
    char* line;
    size_t lineSize;
    char* password;
};

// A decimal number as the older clients send it; false when none leads.
bool parseNumber(const char* text, int& value) {
    // Leading white space and a sign are accepted and text after the digits is ignored, so "8x"
    // gives 8. A null text gives false, and value is then left unset.
    return text && sscanf(text, "%d", &value) == 1;
}

}  // namespace

// Command words are compared without regard to case.
const Connection::Command Connection::kCommands[] = {
    {"blank", &Connection::commandBlank},
    {"burnSession", &Connection::commandBurnSession},
    {"cancel", &Connection::commandWithoutReply},
    {"changePassword", &Connection::commandChangePassword},
    {"client", &Connection::commandNoop},
    {"closeSession", &Connection::commandCloseSession},
    {"createImage", &Connection::commandCreateImage},
    {"getSessionInfo", &Connection::commandGetSessionInfo},
    {"listSessions", &Connection::commandListSessions},
    {"mkdir", &Connection::commandMkdir},
    {"newSession", &Connection::commandNewSession},
    {"openSession", &Connection::commandOpenSession},
    {"putDummy", &Connection::commandPutDummy},
    {"putFile", &Connection::commandPutFile},
    {"putFileContinue", &Connection::commandPutFileContinue},
    {"putFileEnd", &Connection::commandPutFileEnd},
    {"putFileStart", &Connection::commandPutFileStart},
    {"remove", &Connection::commandRemove},
    {"login", &Connection::commandLogin},
    {"newAccount", &Connection::commandNewAccount},
    {"noop", &Connection::commandNoop},
    {"quit", &Connection::commandQuit},
    {"resetOptions", &Connection::commandResetOptions},
    {"setAcceptEmptyCD", &Connection::commandWithoutReply},
    {"setAcceptKey2", &Connection::commandWithoutReply},
    {"setAcceptMedium", &Connection::commandWithoutReply},
    {"setAcceptWithoutUserID", &Connection::commandWithoutReply},
    {"setProtocol", &Connection::commandSetProtocol},
    {"system", &Connection::commandSystem},
    {"user", &Connection::commandUser},
    {"vm", &Connection::commandNoop},
    // The set... commands, projects, the export directory and tracks.
    {"setAcceptKey", &Connection::commandSetAcceptKey},
    {"setBlankTOC", &Connection::commandSetFlag},
    {"setBootImage", &Connection::commandSetBootImage},
    {"setBurnOffline", &Connection::commandSetFlag},
    {"setCloseCD", &Connection::commandSetFlag},
    {"setCopies", &Connection::commandSetCopies},
    {"setDAO", &Connection::commandSetFlag},
    {"setDVDVideo", &Connection::commandSetFlag},
    {"setFormat", &Connection::commandSetFlag},
    {"setHFS", &Connection::commandSetFlag},
    {"setHideContents", &Connection::commandSetFlag},
    {"setJoliet", &Connection::commandSetFlag},
    {"setLaserOff", &Connection::commandSetFlag},
    {"setMedium", &Connection::commandSetMedium},
    {"setOverburn", &Connection::commandSetOverburn},
    {"setProjectInfo", &Connection::commandSetProjectInfo},
    {"setRejectEmptyCD", &Connection::commandSetFlag},
    {"setRejectWithoutUserID", &Connection::commandSetFlag},
    {"setRockRidge", &Connection::commandSetFlag},
    {"setShowCdrecord", &Connection::commandSetShowCdrecord},
    {"setShowMkisofs", &Connection::commandSetShowMkisofs},
    {"setSpeed", &Connection::commandSetSpeed},
    {"setVerify", &Connection::commandSetVerify},
    {"setVolumeID", &Connection::commandSetVolumeID},
    {"setWaitForEmptyCD", &Connection::commandSetWaitForEmptyCD},
    {"setWriteProtection", &Connection::commandSetWriteProtection},
    {"setWriter", &Connection::commandSetWriter},
    {"listProjects", &Connection::commandListProjects},
    {"loadProject", &Connection::commandLoadProject},
    {"saveProject", &Connection::commandSaveProject},
    {"linkFile", &Connection::commandLinkFile},
    {"linkTrack", &Connection::commandLinkTrack},
    {"list", &Connection::commandList},
    {"putTrack", &Connection::commandPutTrack},
    {"stat", &Connection::commandStat},
    // Reading and copying discs.
    {"burnCopy", &Connection::commandBurnCopy},
    {"readImage", &Connection::commandReadImage},
};

// Cuts a copy of the line in place and returns pointers into it: "login  bob pw" gives "login",
// "bob" and "pw", with runs of white space counting as one gap. The pointers hold until wordBuffer
// is next overwritten. A blank line gives a count of 0, and words beyond kMaxWords are dropped.
Connection::Words Connection::splitWords() {
    memcpy(wordBuffer, lineBuffer, sizeof wordBuffer);
    // Guarantees an end for the scans below, even if the line fills the buffer.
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
        // Ends the word and steps past the separator; at the end of the line p stays on the null
        // byte, so the next round stops.
        if (*p)
            *p++ = '\0';
    }
    return words;
}

// Masks by command: "login bob pw" is logged as "login bob xxxx", while changePassword shows no
// argument at all. Other commands log the raw line, so a new command that carries a password needs
// its own branch here and in dispatch.
void Connection::logCommandLine(const Words& words) const {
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
        // Seven characters cover putFile and its Start, Continue and End forms. These and mkdir go
        // to level 4 instead of 3, since one upload can send many of them.
        bool upload = command && (strncasecmp(command, "putFile", 7) == 0 ||
                                  strcasecmp(command, "mkdir") == 0);
        log.logf(upload ? 4 : 3, "command: <%s>", lineBuffer);
    }
}

void Connection::dispatch() {
    ++openCommands;
    Words words = splitWords();
    // Decoding follows the split, so white space that it might produce cannot break an argument in
    // two. The command word itself is not decoded.
    for (int i = 1; i < words.count; ++i)
        decodeArgument(words.word[i]);

    const char* command = words.arg(0);
    char* password = nullptr;
    if (command && strcasecmp(command, "login") == 0)
        password = words.word[2];
    else if (command && strcasecmp(command, "changePassword") == 0)
        password = words.word[1];
    // Set up before logging and the checks, so that a refused or failing command is wiped too. For
    // login and changePassword without a password this relies on Words leaving unfilled entries
    // null.
    const PasswordWipe wipe(lineBuffer, sizeof lineBuffer, password);
    logCommandLine(words);

    // An empty line from an anonymous client also ends here, with this message rather than "empty
    // command".
    if (!loggedIn() && !Config::current()->active().anonymousUse() &&
        !(command && allowedWithoutLogin(command)))
        throw new Exception("Anonymous use is not permitted.");
    // Comes after the login check and before the search: a line that is taken here runs no
    // handler. command may still be null at this point.
    if (recordProjectLine(command))
        return;
    if (!command)
        throw new Exception("empty command");

    for (const Command& entry : kCommands) {
        if (strcasecmp(command, entry.name) == 0) {
            // Passes the spelling of the table, not the one the client typed.
            commandStarting(entry.name);
            (this->*entry.handler)(words);
            return;
        }
    }
    saveLineStr();
    throw new Exception("unknown command");
}

// ---- The feature listing of the greeting.

void Connection::sendFeatures() {
    // Holding the shared pointer keeps this configuration alive, and the values read through
    // config consistent, even if another becomes current meanwhile.
    std::shared_ptr<const Config> snapshot = Config::current();
    const Config& config = *snapshot;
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
    // The value 2 goes unmentioned; any other, 0 included, is sent, as in "md5=0".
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
    // Zero and negative values send no line, unlike md5 above.
    int verify = config.active().verify();
    if (verify > 0)
        sendLinef("HINT", "verify=%d", verify);
    policy->sendFeatures(*this);
}

// ---- The commands.

// client, noop, vm: accepted and ignored.
void Connection::commandNoop(const Words&) {
    replyOKText("");
}

void Connection::commandQuit(const Words&) {
    Log::instance().log(3, "connection terminated by client");
    replyOKText("");
    // Set after the reply, so the client's answer is handed over before the connection is marked
    // for ending.
    quitRequested = true;
}

void Connection::commandResetOptions(const Words&) {
    options.reset();
    replyOKText("");
}

// Takes exactly one number. Level 2 or higher also turns on both show flags; a later "setProtocol
// 1" lowers the level but leaves the flags on. A bad argument throws before anything is changed.
void Connection::commandSetProtocol(const Words& words) {
    int level;
    if (words.count != 2 || !parseNumber(words.word[1], level))
        throw new Exception("invalid");
    options.protocolLevel = level;
    if (level >= 2) {
        showCdrecord = true;
        showMkisofs = true;
    }
    replyOKText("");
}

// cancel and the accept commands outside a wait for a disc: the command owes
// no final line.
void Connection::commandWithoutReply(const Words&) {
    // Takes back the count that dispatch added, since no final line will settle this command.
    --openCommands;
}
