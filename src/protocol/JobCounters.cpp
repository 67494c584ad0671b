/*
 * Sorts each finished job into one of sixteen atomic counters by kind, medium and result, which
 * readers load without a lock.
 */
#include "protocol/JobCounters.h"

JobCounters& JobCounters::instance() {
    // Never deleted, so threads still running at exit can count.
    static JobCounters& counters = *new JobCounters;
    return counters;
}

void JobCounters::finished(const std::string& types, bool ok, long long bytes) {
    Kind kind = kData;
    if (types.find('A') != std::string::npos)
        kind = kAudio;
    else if (types.find('I') != std::string::npos)
        kind = kImage;
    else if (types.find('C') != std::string::npos)
        kind = kCopy;
    // D sets only the medium, whatever kind matched above: a successful "CD" lands in slot (3 * 2
    // + 1) * 2 + 1 = 15, the last.
    const Medium medium = types.find('D') != std::string::npos ? kDVD : kCD;
    counts[slot(kind, medium, ok)].fetch_add(1);
    if (ok && bytes > 0)
        written.fetch_add(bytes);
}

long long JobCounters::jobs(Kind kind, Medium medium, bool ok) const {
    return counts[slot(kind, medium, ok)].load();
}

const char* JobCounters::kindName(Kind kind) {
    static const char* const names[kKinds] = {"data", "audio", "image", "copy"};
    return names[kind];
}

const char* JobCounters::mediumName(Medium medium) {
    return medium == kDVD ? "dvd" : "cd";
}

void JobCounters::clear() {
    for (auto& count : counts)
        count.store(0);
    written.store(0);
}
