/*
 * Models one simulated drive and its medium: which media types exist, what the loaded one allows,
 * where the next write goes, and which queued faults apply. The answers are derived on each call
 * from the track list, the medium name and a few flags, so no cached totals need updating when
 * tracks change. serialize() and parse() carry that state through a text of key=value lines.
 * Faults may be limited to one tool, so setRunningTool() must come before takeFault() for those to
 * match.
 */
#include "DriveState.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Text.h"

namespace drivesim {

namespace {

// Names are in upper case because findMediumType() upper-cases the request before comparing. A
// speed of 0 sets no limit of its own in maxWriteSpeed(). The table is constant, so pointers to
// its entries stay valid and can be compared for identity.
const std::vector<MediumType> kTypes = {
    // name, dvd, recordable, erasable, overwritable, capacity, profile, speed, mediainfo,
    // manufacturer, index
    {"CD-R", false, true, false, false, 359849, 0x09, 48, "9h, CD-R", "CMC Magnetics Corporation",
     3},
    {"CD-RW", false, true, true, false, 359849, 0x0A, 10, "Ah, CD-RW",
     "Mitsubishi Chemical Corporation", 11},
    {"CD-ROM", false, false, false, false, 0, 0x08, 0, "8h, CD-ROM", "", -1},
    {"DVD-R", true, true, false, false, 2298496, 0x11, 16, "11h, DVD-R Sequential", "", -1},
    {"DVD-RW", true, true, true, false, 2297888, 0x14, 6, "14h, DVD-RW Sequential", "", -1},
    {"DVD+R", true, true, false, false, 2295104, 0x1B, 16, "1Bh, DVD+R", "", -1},
    {"DVD+RW", true, true, true, true, 2295104, 0x1A, 8, "1Ah, DVD+RW", "", -1},
    {"DVD-RAM", true, true, true, true, 2236704, 0x12, 5, "12h, DVD-RAM", "", -1},
    {"DVD+R DL", true, true, false, false, 4173824, 0x2B, 8, "2Bh, DVD+R Double Layer", "", -1},
    {"DVD-ROM", true, false, false, false, 0, 0x10, 0, "10h, DVD-ROM", "", -1},
};

// Rounds up to a multiple of 16 blocks: 17 becomes 32, while 16 stays 16. Expects a block that is
// not negative.
int64_t roundUp16(int64_t block) {
    return (block + 15) / 16 * 16;
}

// The tool this process plays; written once before any fault is looked at.
std::string runningTool;

}  // namespace

// Maps a program name to the tool name used in fault entries. The suffix goes first, so
// "wodim-dummy" becomes "wodim" and then "cdrecord". The match is exact, so a name with a
// directory in front gives the empty result, as does an unknown one.
std::string toolOf(const std::string& programName) {
    std::string name = programName;
    if (endsWith(name, "-dummy"))
        name = name.substr(0, name.size() - 6);
    if (name == "wodim")
        return "cdrecord";
    if (name == "readom")
        return "readcd";
    for (const char* tool : {"cdrecord", "readcd", "cdrdao", "growisofs", "dvd+rw-format",
                             "dvd+rw-mediainfo", "Dvlverify"})
        if (name == tool)
            return tool;
    return "";
}

// Shared by every DriveState in the process. While it is empty, only faults without a tool suffix
// can match.
void DriveState::setRunningTool(const std::string& tool) {
    runningTool = tool;
}

const std::vector<MediumType>& mediumTypes() {
    return kTypes;
}

const MediumType* findMediumType(const std::string& name) {
    std::string wanted = upper(name);
    // Accepts spellings without the space, which are easier to pass on a command line.
    if (wanted == "DVD+R_DL" || wanted == "DVD+RDL")
        wanted = "DVD+R DL";
    for (const MediumType& type : kTypes)
        if (wanted == type.name)
            return &type;
    return nullptr;
}

bool DriveState::isDvd() const {
    const MediumType* t = type();
    return t && t->dvd;
}

bool DriveState::isErasable() const {
    const MediumType* t = type();
    return t && t->erasable;
}

bool DriveState::isOverwritable() const {
    const MediumType* t = type();
    if (!t)
        return false;
    // A DVD-RW changes behaviour once formatted: it can then be rewritten in place, though its
    // table entry says otherwise.
    return t->overwritable || (medium == "DVD-RW" && formatted);
}

// A formatted medium does not count as blank even with no tracks on it.
bool DriveState::isBlank() const {
    return hasMedium() && tracks.empty() && !formatted;
}

// Reading ability is inferred from the write list: one DVD type in it is enough.
bool DriveState::readsDvd() const {
    for (const std::string& m : writes)
        if (startsWith(m, "DVD"))
            return true;
    return false;
}

bool DriveState::canWrite(const std::string& mediumName) const {
    const MediumType* wanted = findMediumType(mediumName);
    if (!wanted)
        return false;
    for (const std::string& m : writes) {
        const MediumType* t = findMediumType(m);
        // Both names resolve to table entries, so different spellings of a type compare equal. An
        // unknown entry in the list gives null, which cannot equal the non-null wanted type.
        if (t == wanted)
            return true;
    }
    return false;
}

int DriveState::maxWriteSpeed() const {
    const MediumType* t = type();
    int drive = isDvd() ? dvdSpeed : cdSpeed;
    // The slower of drive and medium wins: a drive at 48 with a CD-RW rated 10 gives 10. Without a
    // medium, or with one rated 0, the drive's own speed stands, and the result is at least 1.
    int media = t && t->maxWriteSpeed > 0 ? t->maxWriteSpeed : drive;
    return std::max(1, std::min(drive, media));
}

// Returns the highest session number, not a tally, so several tracks in one session count once.
int DriveState::sessionCount() const {
    int count = 0;
    for (const Track& t : tracks)
        count = std::max(count, t.session);
    return count;
}

int64_t DriveState::usedEnd() const {
    int64_t end = 0;
    for (const Track& t : tracks)
        end = std::max(end, t.start + t.length);
    return end;
}

// Leaves out each track's run-out blocks, which usedEnd() includes. A track at 0 with length 1000
// and runout 2 is used up to 1000 but readable up to 998.
int64_t DriveState::readableEnd() const {
    int64_t end = 0;
    for (const Track& t : tracks)
        end = std::max(end, t.start + t.length - t.runout);
    return end;
}

int64_t DriveState::lastSessionStart() const {
    int last = sessionCount();
    // Takes the first match in list order, so tracks must be stored in ascending order for this to
    // be the session's start.
    for (const Track& t : tracks)
        if (t.session == last)
            return t.start;
    return 0;
}

int64_t DriveState::nextWritable() const {
    if (tracks.empty())
        return 0;
    // Overwritable media need no gap between sessions, so this test must precede the DVD one,
    // which such media would also pass. With usedEnd() at 1000, they continue at 1008 and other
    // DVDs at 3056.
    if (isOverwritable())
        return roundUp16(usedEnd());
    if (isDvd())
        return roundUp16(usedEnd()) + 2048;
    if (unfixated)
        return usedEnd() + 150;  // the next track's pregap, in the same session
    // CD: lead-out of the closed session, lead-in and pregap of the next
    // (the first session's lead-out is the long one).
    return usedEnd() + (sessionCount() == 1 ? 6750 : 2250) + 4500 + 150;
}

int64_t DriveState::blocksCurrent() const {
    if (!hasMedium())
        return 0;
    if (isBlank())
        return capacity;
    // Closing ends writing only on media that cannot be overwritten; the others go on to the
    // subtraction below. The gap before the next session can exceed what is left, hence the clamp
    // to 0.
    if (closed && !isOverwritable())
        return 0;
    return std::max<int64_t>(0, capacity - nextWritable());
}

// Removes and returns the first queued fault that matches, so an entry queued twice fires twice.
// Entries have the form name=argument@tool, with the last two parts optional. A match without an
// argument returns an empty string, which differs from nullopt for no match. Faults meant for
// another tool stay queued. The removal reaches the stored text only when the state is serialized
// again.
std::optional<std::string> DriveState::takeFault(const std::string& faultName) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        std::string name = *it, argument, tool;
        // The tool is cut off before the argument is split out; otherwise it would end up inside
        // the argument.
        size_t at = name.find('@');
        if (at != std::string::npos) {
            tool = name.substr(at + 1);
            name = name.substr(0, at);
        }
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            argument = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == faultName && (tool.empty() || tool == runningTool)) {
            // Erasing invalidates the iterator, so the function must return at once.
            faults.erase(it);
            return argument;
        }
    }
    return std::nullopt;
}

void DriveState::scsiAddress(int& bus, int& target, int& lun) const {
    bus = target = lun = -1;
    std::string address = devArg;
    size_t colon = address.find(':');
    if (colon != std::string::npos)
        address = address.substr(colon + 1);
    // A partial match may already have filled some outputs, so all three are reset. "ATAPI:1,0,0"
    // gives 1, 0, 0, while "1,0" gives -1 for each.
    if (sscanf(address.c_str(), "%d,%d,%d", &bus, &target, &lun) != 3)
        bus = target = lun = -1;
}

bool DriveState::isAtapi() const {
    return startsWith(devArg, "ATAPI:");
}

// Keys and value spellings must stay in step with parse(). Values are written without escaping, so
// they must not contain a newline, and names in the write list must not contain a comma.
std::string DriveState::serialize() const {
    std::string text = "# drivesim drive state\n";
    auto put = [&text](const char* key, const std::string& value) {
        text += key;
        text += '=';
        text += value;
        text += '\n';
    };
    put("name", name);
    put("dev", devArg);
    put("vendor", vendor);
    put("model", model);
    put("revision", revision);
    put("writes", join(writes, ","));
    put("node", node);
    put("cd_speed", std::to_string(cdSpeed));
    put("dvd_speed", std::to_string(dvdSpeed));
    put("burnfree", burnfree ? "1" : "0");
    put("tray", trayOpen ? "open" : "closed");
    put("autoload", autoload);
    put("autoload_capacity", std::to_string(autoloadCapacity));
    put("ready_at", std::to_string(readyAtMs));
    put("stack_count", std::to_string(stackCount));
    put("medium", medium);
    put("medium_serial", std::to_string(mediumSerial));
    put("capacity", std::to_string(capacity));
    put("closed", closed ? "1" : "0");
    put("formatted", formatted ? "1" : "0");
    put("unfixated", unfixated ? "1" : "0");
    // One line per track in list order, which parse() restores by appending. Fields are session,
    // start, length, runout and kind; audio wins if both kind flags are set.
    for (const Track& t : tracks)
        put("track", strf("%d,%lld,%lld,%d,%s", t.session, static_cast<long long>(t.start),
                          static_cast<long long>(t.length), t.runout,
                          t.audio   ? "audio"
                          : t.mode2 ? "mode2"
                                    : "data"));
    for (const std::string& f : faults)
        put("fault", f);
    return text;
}

// Rebuilds a state from serialize() text. Missing keys leave the member defaults, and unknown
// keys, comments and lines without '=' are skipped. A malformed number or track throws instead of
// giving a partly read state.
DriveState DriveState::parse(const std::string& text) {
    DriveState d;
    // Without this, a text lacking a "writes" line would keep any default list.
    d.writes.clear();
    auto number = [](const std::string& key, const std::string& value) {
        auto n = parseInteger(value);
        if (!n)
            throw std::runtime_error("bad number for " + key + ": " + value);
        return *n;
    };
    for (const std::string& rawLine : split(text, '\n')) {
        if (rawLine.empty() || rawLine[0] == '#')
            continue;
        size_t eq = rawLine.find('=');
        if (eq == std::string::npos)
            continue;
        // Splits at the first '=' only, so a fault such as name=argument keeps its own '=' in the
        // value.
        std::string key = rawLine.substr(0, eq), value = rawLine.substr(eq + 1);
        if (key == "name")
            d.name = value;
        else if (key == "dev")
            d.devArg = value;
        else if (key == "vendor")
            d.vendor = value;
        else if (key == "model")
            d.model = value;
        else if (key == "revision")
            d.revision = value;
        else if (key == "writes")
            d.writes = value.empty() ? std::vector<std::string>{} : split(value, ',');
        else if (key == "node")
            d.node = value;
        else if (key == "cd_speed")
            d.cdSpeed = static_cast<int>(number(key, value));
        else if (key == "dvd_speed")
            d.dvdSpeed = static_cast<int>(number(key, value));
        else if (key == "burnfree")
            d.burnfree = value == "1";
        else if (key == "tray")
            d.trayOpen = value == "open";
        else if (key == "autoload")
            d.autoload = value;
        else if (key == "autoload_capacity")
            d.autoloadCapacity = number(key, value);
        else if (key == "ready_at")
            d.readyAtMs = number(key, value);
        else if (key == "stack_count")
            d.stackCount = number(key, value);
        else if (key == "medium")
            d.medium = value;
        else if (key == "medium_serial")
            d.mediumSerial = number(key, value);
        else if (key == "capacity")
            d.capacity = number(key, value);
        else if (key == "closed")
            d.closed = value == "1";
        else if (key == "formatted")
            d.formatted = value == "1";
        else if (key == "unfixated")
            d.unfixated = value == "1";
        else if (key == "track") {
            std::vector<std::string> f = split(value, ',');
            if (f.size() != 5)
                throw std::runtime_error("bad track: " + value);
            Track t;
            t.session = static_cast<int>(number(key, f[0]));
            t.start = number(key, f[1]);
            t.length = number(key, f[2]);
            t.runout = static_cast<int>(number(key, f[3]));
            // Any kind other than these two leaves both flags false, which means a data track.
            t.audio = f[4] == "audio";
            t.mode2 = f[4] == "mode2";
            d.tracks.push_back(t);
        } else if (key == "fault")
            d.faults.push_back(value);
    }
    return d;
}

}  // namespace drivesim
