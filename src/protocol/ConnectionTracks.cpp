// Tracks: putTrack stores a track sent by the client, linkTrack makes one of
// a file in the export directory. Audio tracks go through the session's
// audio conversion.
#include <strings.h>

#include <cstdio>
#include <cstdlib>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/Connection.h"
#include "protocol/ExportDirectory.h"
#include "protocol/NameRules.h"
#include "protocol/Session.h"

namespace {

// A byte count: a whole decimal number, not negative. One beyond 64 bits
// reads as the largest number, which the size checks refuse.
bool parseSize(const char* text, long long& value) {
    if (!text)
        return false;
    char* end = nullptr;
    value = strtoll(text, &end, 10);
    return end != text && *end == '\0' && value >= 0;
}

bool isAudioType(const char* type) {
    return strcasecmp(type, "wav") == 0 || strcasecmp(type, "mp3") == 0 ||
           strcasecmp(type, "ogg") == 0;
}

// An audio track of `type` may be made: audio CDs and its decoder are
// switched on, and the session can convert (stored unconverted, the bytes
// would not make an audio track).
void checkAudioTrack(const char* type, const Session& session) {
    std::shared_ptr<const Config> config = Config::current();
    if (!config->active().audioCDSupport())
        throw new Exception("no audio CD support");
    if (strcasecmp(type, "mp3") == 0 && !config->active().MP3decoding())
        throw new Exception("no MP3 decoding");
    if (strcasecmp(type, "ogg") == 0 && !config->active().oggDecoding())
        throw new Exception("no ogg decoding");
    if (!session.convertsAudio())
        throw new Exception("no audio CD support");
}

}  // namespace

void Connection::commandPutTrack(const Words& words) {
    long long size = -1;
    if (!parseSize(words.arg(2), size))
        throw new Exception("error in command");
    bytesAnnounced += static_cast<uint32_t>(size);
    // Bytes that can never all arrive are not waited for: refused at once.
    Session::checkAnnouncedSize(size);
    long long consumed = 0;
    try {
        if (words.count != 3)
            throw new Exception("error in command");
        requireSession();
        const char* type = words.word[1];
        if (isAudioType(type))
            checkAudioTrack(type, *session);
        if (strcasecmp(type, "continue") != 0) {
            session->newTrack(type, false);
            if (strcasecmp(type, "inf") == 0)
                options.useInfFiles = 1;
        }
        session->addTrackData(input, size, consumed);
    } catch (Exception*) {
        discardAnnounced(size - consumed);
        throw;
    }
    replyOKText("file stored");
}

void Connection::commandLinkTrack(const Words& words) {
    if (words.count != 3)
        throw new Exception("error in command");
    requireSession();
    NameRules::checkFileName(words.word[1]);
    const ExportDirectory exports(Config::current()->active().exportDir().str());
    const std::string path = exports.pathOf(words.word[1]);
    const std::optional<std::string> real = exports.resolve(path);
    if (!real)
        throw new Exception("Track %s does not exist on the server", path.c_str());
    // A linked audio file runs the same decoders as an upload.
    if (isAudioType(words.word[2]))
        checkAudioTrack(words.word[2], *session);
    session->linkTrack(*real, words.word[2]);
    replyOKText("track linked");
}
