// The set... commands: the options a later job reads. A failed command
// leaves its option as it was.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/Connection.h"
#include "protocol/Edition.h"
#include "protocol/NameRules.h"

namespace {

// Keys and volume IDs longer than this are cut.
constexpr size_t kMaxKey = 32;

// A decimal number as the clients send it; false when none leads.
bool leadingNumber(const char* text, int& value) {
    // sscanf skips leading blanks and ignores whatever follows the digits, so "8x" reads as 8
    // while "x8" gives false. The null test comes first because sscanf must not be handed a null
    // string.
    return text && sscanf(text, "%d", &value) == 1;
}

struct FlagCommand {
    const char* name;
    // A pointer to a member: it names the field without an object, so the constant table can serve
    // every connection's own options.
    int Options::*option;
};

// The commands that only set one option to 1.
constexpr FlagCommand kFlagCommands[] = {
    {"setBlankTOC", &Options::blankTOC},
    {"setBurnOffline", &Options::burnOffline},
    {"setCloseCD", &Options::closeCD},
    {"setDAO", &Options::dao},
    {"setDVDVideo", &Options::dvdVideo},
    {"setFormat", &Options::format},
    {"setHFS", &Options::hfs},
    {"setHideContents", &Options::hideContents},
    {"setJoliet", &Options::joliet},
    {"setLaserOff", &Options::laserOff},
    {"setRejectEmptyCD", &Options::rejectEmptyCD},
    {"setRejectWithoutUserID", &Options::rejectWithoutUserID},
    {"setRockRidge", &Options::rockRidge},
};

// Counts bytes from the start; a shorter text is kept whole. The text must not be null, so callers
// check the word count first.
std::string cut(const char* text) {
    return std::string(text).substr(0, kMaxKey);
}

}  // namespace

// Finds the option by the command word itself, ignoring case. Words after the command are not
// looked at. A command routed here without a row in the table ends in the exception.
void Connection::commandSetFlag(const Words& words) {
    for (const FlagCommand& flag : kFlagCommands) {
        if (strcasecmp(words.word[0], flag.name) == 0) {
            options.*flag.option = 1;
            replyOKText("");
            return;
        }
    }
    throw new Exception("unknown command");
}

// The key serves twice: it also becomes the write protection. The order of commands therefore
// matters: a later setWriteProtection replaces only the second value, while a later setAcceptKey
// overwrites both.
void Connection::commandSetAcceptKey(const Words& words) {
    if (words.count != 2)
        throw new Exception("setAcceptKey <key>");
    options.acceptKey = cut(words.word[1]);
    options.writeProtection = options.acceptKey;
    replyOKText("");
}

void Connection::commandSetBootImage(const Words& words) {
    if (words.count != 2)
        throw new Exception("setBootImage <filename>");
    // The name is checked as the client sent it, before the leading slashes go. "//boot/cd.img" is
    // stored as "boot/cd.img".
    NameRules::checkFileName(words.word[1]);
    const char* path = words.word[1];
    while (*path == '/')
        ++path;
    options.bootImage = path;
    replyOKText("");
}

void Connection::commandSetCopies(const Words& words) {
    int copies;
    // The order of the tests matters: copies has a value only once leadingNumber has succeeded.
    // With maxCopies 5, "5" is taken, while "0" and "6" are refused rather than adjusted.
    if (words.count != 2 || !leadingNumber(words.word[1], copies) || copies < 1 ||
        copies > Config::current()->maxCopies)
        throw new Exception("missing or invalid argument");
    options.copies = copies;
    replyOKText("");
}

void Connection::commandSetMedium(const Words& words) {
    if (words.count != 2)
        throw new Exception("%s%s", "setMedium [CD-R | CD-RW",
                            " | DVD-RW | DVD-R | DVD+RW | DVD+R]");
    const char* medium = words.word[1];
    // The two CD types are matched in exact case and need no support check. Any other text is left
    // to the edition, whose base class raises for it, so the option is assigned only after that
    // call returns.
    if (strcmp(medium, "CD-R") != 0 && strcmp(medium, "CD-RW") != 0)
        policy->checkMediumSupport(medium);
    options.medium = medium;
    replyOKText("");
}

void Connection::commandSetOverburn(const Words&) {
    // The configuration decides, not the client: where overburning is not supported the option
    // becomes 0 and the reply is still OK.
    options.overburn = Config::current()->active().overburnSupport() ? 1 : 0;
    replyOKText("");
}

void Connection::commandSetProjectInfo(const Words& words) {
    // The count includes the command word, so 5 means four arguments.
    if (words.count != 5)
        throw new Exception("setProjectInfo <from> <to> <label> <contents>");
    options.projectFrom = words.word[1];
    options.projectTo = words.word[2];
    options.projectLabel = words.word[3];
    options.projectContents = words.word[4];
    replyOKText("");
}

// The switch belongs to the connection and not to its options, so the options.reset() in
// openSession leaves it on.
void Connection::commandSetShowCdrecord(const Words&) {
    showCdrecord = true;
    replyOKText("");
}

void Connection::commandSetShowMkisofs(const Words&) {
    showMkisofs = true;
    replyOKText("");
}

void Connection::commandSetSpeed(const Words& words) {
    int speed;
    if (words.count != 2 || !leadingNumber(words.word[1], speed))
        throw new Exception("missing or invalid argument");
    // Unlike the copies, a speed above the limit is lowered without an error: with maxSpeed 48, a
    // request for 52 stores 48.
    options.speed = std::min(speed, Config::current()->writers.maxSpeed);
    replyOKText("");
}

void Connection::commandSetVerify(const Words&) {
    if (Config::current()->active().verify() <= 0)
        throw new Exception("not supported");
    options.verify = 1;
    replyOKText("");
}

void Connection::commandSetVolumeID(const Words& words) {
    if (words.count != 2)
        throw new Exception("setVolumeID <ID>");
    options.volumeID = cut(words.word[1]);
    replyOKText("");
}

// Replaces waiting for a keyed disc by waiting for an empty one: with rejectWithoutUserID set, the
// base edition's isMediumOK accepts only a blank disc and ejects others.
void Connection::commandSetWaitForEmptyCD(const Words&) {
    options.acceptKey.clear();
    options.rejectWithoutUserID = 1;
    replyOKText("");
}

void Connection::commandSetWriteProtection(const Words& words) {
    if (words.count != 2)
        throw new Exception("setWriteProtection <key>");
    options.writeProtection = cut(words.word[1]);
    replyOKText("");
}

void Connection::commandSetWriter(const Words& words) {
    // Without an argument the earlier choice is cleared.
    options.writer = words.count > 1 ? words.word[1] : "";
    replyOKText("");
}
