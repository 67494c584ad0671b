// The session commands of the protocol: opening, closing and inspecting
// spool sessions, and the uploads into them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Connection.h"
#include "protocol/Edition.h"
#include "protocol/NameRules.h"
#include "protocol/RuntimeObjects.h"
#include "protocol/Session.h"
#include "protocol/Store.h"
#include "protocol/WriterStatus.h"

namespace {

constexpr int kMaxListedSessions = 100;
constexpr size_t kMaxDummyLabel = 1024;

// A whole decimal number (a size or a time); false for anything else. A
// number beyond 64 bits reads as the largest one (or the smallest), which
// every size check refuses.
bool parseDecimal(const char* text, long long& value) {
    if (!text)
        return false;
    // strtoll leaves end at the first character it could not use. "12k" stops at the k and "" does
    // not advance at all, so both are refused. A sign is accepted, which is why callers that need
    // a size test for negative values themselves.
    char* end = nullptr;
    value = strtoll(text, &end, 10);
    return end != text && *end == '\0';
}

// A file mode as the clients send it, in octal; false for anything else.
bool parseOctal(const char* text, int& mode) {
    unsigned value;
    char end;
    // The extra %c detects trailing characters: "644" fills one value and passes, "644x" fills two
    // and is refused.
    if (!text || sscanf(text, "%o%c", &value, &end) != 1)
        return false;
    // Keeps the permission bits with setuid, setgid and sticky, and drops file type bits: 0100644
    // becomes 0644.
    mode = static_cast<int>(value & 07777);
    return true;
}

// The caller gets a share in the ownership, so the store stays alive as long as the returned
// pointer is held.
std::shared_ptr<Store> requireStore() {
    std::shared_ptr<Store> store = RuntimeObjects::store();
    if (!store)
        throw new Exception("internal error: no spool store");
    return store;
}

// Pads with zeros but never cuts: 7 becomes "0007" and 12345 stays "12345".
std::string fourDigits(int number) {
    char text[16];
    snprintf(text, sizeof text, "%04d", number);
    return text;
}

}  // namespace

// ---- Waiting in a queue, identity, the end of the connection.

void Connection::rankChanged(int rank) {
    sendLinef("HINT", "rank %d", rank);
}

// One waiting step of a queued job; true means the client gave up. A detached connection has no
// client to listen to, so it only sleeps, which keeps the caller's loop from spinning, and is
// never cancelled here.
bool Connection::waitCancelled(int milliseconds) {
    if (detached) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return false;
    }
    policy->sendWriterStates(*this);
    const bool input = inputReady(milliseconds);
    return cancelWhileQueued(nullptr, input);
}

Store::Opener Connection::opener() {
    return {*this, connectionNumber, client.userId.value_or("unknown"), client.peerAddress};
}

std::string Connection::sessionUserPart() const {
    // The colon keeps users who are not logged in apart from logged-in ones: the name anna gives
    // ":anna" without a login and "anna" with one. Project directories are derived from this text
    // as well.
    return loggedIn() ? NameRules::shown(client.userId) : ":" + NameRules::shown(client.userId);
}

// Ends the connection's hold on its session and removes the one registered as temporary. The
// session object goes first, so this connection no longer holds it when the store removes it.
void Connection::releaseSession() {
    session.reset();
    if (registeredSessionId.empty())
        return;
    if (std::shared_ptr<Store> store = RuntimeObjects::store()) {
        try {
            store->removeSession(registeredSessionId);
        } catch (Exception* e) {
            // Exceptions are thrown as pointers, so the handler must take ownership. A failed
            // removal is only logged, and the registration is cleared below in either case.
            std::unique_ptr<Exception> owned(e);
            Log::instance().logf(1, "exception: %s", owned->message.cstr());
        }
    }
    registeredSessionId.clear();
}

// Skips the part of an announced upload that was not read. Otherwise the next command would be
// read from the middle of the file's bytes.
void Connection::discardAnnounced(long long remaining) {
    if (remaining > 0 && input)
        input->skip(remaining);
}

// ---- Opening and closing.

void Connection::openSession(const Words& words, bool newWanted) {
    if (words.count > 2)
        throw new Exception("error in command");
    const bool anonymous = !loggedIn();
    // A name counts only after a login. An anonymous client on connection 7 gets "0007" even if it
    // sent a name.
    const bool named = words.count == 2 && !anonymous;
    const std::string name = named ? words.word[1] : fourDigits(connectionNumber);

    // The old session is let go before the new one is created, so when createSession raises, the
    // connection is left without a session.
    session.reset();
    std::shared_ptr<Store> store = requireStore();
    session = store->createSession(opener(), sessionUserPart(), name, newWanted);

    // The earlier temporary session is removed only once the new one exists, and not when both are
    // the same. Its ID is cleared before the removal, so a removal that raises is not tried again
    // by releaseSession.
    if (!registeredSessionId.empty() && registeredSessionId != session->identifier()) {
        const std::string previous = registeredSessionId;
        registeredSessionId.clear();
        store->removeSession(previous);
    }
    // Only sessions without a client-chosen name are registered for removal. A logged-in user's
    // named session is left in the store by releaseSession.
    if (anonymous || words.count < 2)
        registeredSessionId = session->identifier();
    if (!newWanted) {
        sendLinef("HINT", "files %d", session->fileCount());
        sendLinef("HINT", "tracks %d", session->trackCount());
    }
    // Options do not carry over from one session to the next. The volume ID is set after the
    // reset, which would otherwise undo it.
    options.reset();
    if (words.count == 2)
        options.volumeID = name;
    replyOKText("");
    sessionTime = time(nullptr);
}

void Connection::commandNewSession(const Words& words) {
    openSession(words, true);
}

void Connection::commandOpenSession(const Words& words) {
    openSession(words, false);
}

// Works as a scope guard: the connection's session is closed however the guarded block is left, by
// return or by exception.
Connection::SessionConsumed::~SessionConsumed() {
    server.session.reset();
}

void Connection::commandCloseSession(const Words&) {
    // Only lets go of the session object. A temporary session stays registered and is removed by
    // releaseSession or by the next openSession that picks another one.
    session.reset();
    replyOKText("");
}

void Connection::commandGetSessionInfo(const Words& words) {
    if (words.count != 2)
        throw new Exception("in command %s", words.word[0]);
    int files, tracks, sizeKB;
    requireStore()->sessionInfo(sessionUserPart(), words.word[1], files, tracks, sizeKB);
    sendLinef("HINT", "files %d", files);
    sendLinef("HINT", "tracks %d", tracks);
    replyOKText("");
}

void Connection::commandListSessions(const Words&) {
    for (const std::string& name :
         requireStore()->listSessions(sessionUserPart(), kMaxListedSessions))
        sendLine("HINT", name);
    replyOKText("");
}

// ---- Uploads and the data track.

void Connection::commandPutFile(const Words& words) {
    // The size is parsed before anything else because the file's bytes follow the command line:
    // without it nobody knows how much to skip. Errors found later, even a wrong word count, are
    // raised inside the try block so that the bytes are still discarded.
    long long size = -1;
    if (!parseDecimal(words.arg(2), size) || size < 0)
        throw new Exception("error in command");
    bytesAnnounced += static_cast<uint32_t>(size);
    // Bytes that can never all arrive are not waited for: refused at once.
    Session::checkAnnouncedSize(size);
    // Passed by reference so that it is still right when putFile raises: with 1000 bytes announced
    // and 400 consumed, 600 are skipped. The bare throw then passes the same exception pointer on,
    // so it must not be deleted here.
    long long consumed = 0;
    try {
        int mode;
        long long modificationTime;
        if (words.count != 5 || !parseOctal(words.word[3], mode) ||
            !parseDecimal(words.word[4], modificationTime))
            throw new Exception("error in command");
        requireSession();
        NameRules::checkFileName(words.word[1]);
        session->putFile(words.word[1], input, size, mode, modificationTime, consumed);
    } catch (Exception*) {
        discardAnnounced(size - consumed);
        throw;
    }
    replyOKText("file stored");
}

void Connection::commandPutFileStart(const Words& words) {
    if (words.count != 2 && words.count != 3)
        throw new Exception("error in command");
    requireSession();
    NameRules::checkFileName(words.word[1]);
    const char* reference = words.arg(2);
    if (reference)
        NameRules::checkFileName(reference);
    // The edition decides whether the optional reference can stand in for the upload; an empty
    // string tells it that none was given.
    policy->putFileStart(*this, words.word[1], reference ? reference : "");
    replyOKText("file created");
}

// Follows the order of commandPutFile: size first, then the remaining checks where a failure
// discards the unread bytes. The edition supplies the reply text, as it may take the data in its
// own way.
void Connection::commandPutFileContinue(const Words& words) {
    long long size = -1;
    if (!parseDecimal(words.arg(1), size) || size < 0)
        throw new Exception("error in command");
    bytesAnnounced += static_cast<uint32_t>(size);
    Session::checkAnnouncedSize(size);
    long long consumed = 0;
    std::string reply;
    try {
        if (words.count != 2)
            throw new Exception("error in command");
        requireSession();
        reply = policy->putFileContinue(*this, input, size, consumed);
    } catch (Exception*) {
        discardAnnounced(size - consumed);
        throw;
    }
    replyOKText(reply);
}

void Connection::commandPutFileEnd(const Words& words) {
    int mode;
    long long modificationTime;
    if (words.count != 3 || !parseOctal(words.word[1], mode) ||
        !parseDecimal(words.word[2], modificationTime))
        throw new Exception("error in command");
    requireSession();
    policy->putFileEnd(*this, mode, modificationTime);
    replyOKText("file closed");
}

void Connection::commandPutDummy(const Words& words) {
    long long size, modificationTime;
    int mode;
    if (words.count != 6 || !parseDecimal(words.word[2], size) ||
        !parseOctal(words.word[3], mode) || !parseDecimal(words.word[4], modificationTime))
        throw new Exception("error in command");
    const size_t labelLength = strlen(words.word[5]);
    // The file must have room for the label and 20 more bytes: a label of 10 characters needs a
    // size of at least 30. The cast keeps the comparison signed, so a negative size is refused
    // too.
    if (labelLength > kMaxDummyLabel || size < static_cast<long long>(labelLength) + 20)
        throw new Exception("error in command");
    Session::checkAnnouncedSize(size);
    requireSession();
    NameRules::checkFileName(words.word[1]);
    // For a size of 5000 the header starts with "///... 5000 ", followed by the encoded label and
    // " *".
    const std::string header =
        "///... " + std::to_string(size) + " " + Session::encodeName(words.word[5]) + " *";
    session->putDummy(header, words.word[1], size, mode, modificationTime);
    replyOKText("dummy created");
}

void Connection::commandMkdir(const Words& words) {
    int mode;
    long long modificationTime;
    if (words.count != 4 || !parseOctal(words.word[2], mode) ||
        !parseDecimal(words.word[3], modificationTime))
        throw new Exception("error in command");
    requireSession();
    NameRules::checkFileName(words.word[1]);
    session->mkdir(words.word[1], modificationTime);
    replyOKText("directory created");
}

void Connection::commandRemove(const Words& words) {
    if (words.count != 2)
        throw new Exception("error in command");
    requireSession();
    NameRules::checkFileName(words.word[1]);
    session->remove(words.word[1]);
    replyOKText("file removed");
}
