/*
 * Compares a disc with its source, or prints the disc's ISO 9660 identifiers. verify takes the
 * session start and speed from the drive store when it knows the node, then matches a directory
 * file by file through the disc's tree and any other source block by block. Both loops read up to
 * 1 MiB at a time and then call progress, which paces the run, prints the count and tells whether
 * to go on. The counters are never reset here, so they add up if one object runs twice.
 */
#include "VerifyTool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "Console.h"
#include "DiscFile.h"
#include "DriveStore.h"
#include "IsoVolume.h"
#include "SimClock.h"
#include "StopSignal.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace drivesim {

namespace {

void say(const std::string& text) {
    Console::out(text + "\n");
}

// The name as an ISO 9660 level-1/2 tree without Rock Ridge or Joliet keeps
// it: upper case, other characters as "_".
std::string isoName(const std::string& name) {
    // "docs/read-me.txt" becomes "DOCS/READ_ME.TXT"; "/" and "." stay, so whole paths can be
    // folded.
    std::string out;
    for (char c : name)
        out += isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/'
                   ? static_cast<char>(toupper(c))
                   : '_';
    return out;
}

}  // namespace

// Nothing here clears the flag or removes the file, so verify can ask again after its loops to
// learn why they ended.
bool VerifyTool::cancelled() const {
    return StopSignal::requested() ||
           access(strf("/tmp/Dvlcancel-%d", getpid()).c_str(), F_OK) == 0;
}

void VerifyTool::error(const std::string& text) {
    ++errors;
    say("error: " + text);
}

bool VerifyTool::progress(int64_t bytes) {
    compared += bytes;
    // 1 MiB is 512 blocks of 2048 bytes, which at the default 1200 blocks per second takes about
    // 0.43 s of drive time. The result of wait is not needed, because cancelled() below checks the
    // stop flag as well as the file.
    SimClock pace(store.speedFactor());
    pace.wait(static_cast<double>(bytes) / 2048 / blocksPerSecond);
    int64_t mb = compared >> 20;
    // lastMb starts at -1, so the first call prints a line even at 0 MB; later ones print only
    // when the whole-megabyte count changes.
    if (mb != lastMb) {
        lastMb = mb;
        say(strf("%lld MB, %d errors", static_cast<long long>(mb), errors));
    }
    return !cancelled();
}

int VerifyTool::run(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[0] == "-readISOHeader")
        return readHeader(args[1], args[2]);
    std::vector<std::string> rest;
    int maxSpeed = 0;
    for (const std::string& a : args) {
        // The option may stand anywhere among the arguments. A value that is not a number becomes
        // 0, which verify takes as no limit.
        if (startsWith(a, "maxSpeed="))
            maxSpeed = static_cast<int>(parseInteger(a.substr(9)).value_or(0));
        else
            rest.push_back(a);
    }
    if (rest.size() != 2) {
        Console::err(
            "usage: Dvlverify-dummy [maxSpeed=N] SOURCE DEVICE\n"
            "       Dvlverify-dummy -readISOHeader START DEVICE\n");
        return 2;
    }
    return verify(rest[0], rest[1], maxSpeed);
}

int VerifyTool::readHeader(const std::string& startText, const std::string& node) {
    auto start = parseInteger(startText);
    // An unreadable or negative start falls back to the beginning of the disc.
    if (!start || *start < 0)
        start = 0;
    // A node the store does not know skips the medium check and goes straight to DiscFile.
    if (auto name = store.findByDevice(node)) {
        DriveState d = store.load(*name);
        if (!d.hasMedium() || d.trayOpen) {
            say("error: No medium found");
            return 1;
        }
    }
    try {
        DiscFile disc(node, false);
        auto volume = IsoVolume::read(disc, *start);
        if (!volume) {
            // ISO 9660 descriptors begin 16 blocks into a volume, so a start of 0 is reported as
            // block 16.
            say(strf("error: no ISO 9660 volume descriptor at block %lld",
                     static_cast<long long>(*start + 16)));
            return 1;
        }
        say("volume ID = " + volume->volumeId());
        say("system ID = " + volume->systemId());
        say("publisher ID = " + volume->publisherId());
        say("preparer ID = " + volume->preparerId());
        say(strf("volume size = %lld", static_cast<long long>(volume->volumeBlocks())));
        return 0;
    } catch (const std::exception& e) {
        say("error: cannot open " + node + ": " + e.what());
        return 1;
    }
}

int VerifyTool::verify(const std::string& source, const std::string& node, int maxSpeed) {
    int64_t start = 0;
    std::optional<std::string> driveName = store.findByDevice(node);
    if (driveName) {
        bool hang = false;
        // The callback only notes the fault; the endless wait begins after update has returned,
        // not inside it.
        DriveState d = store.update(*driveName,
                                    [&](DriveState& s) { hang = s.takeFault("hang").has_value(); });
        if (hang)
            StopSignal::hang();
        if (!d.hasMedium() || d.trayOpen) {
            say("error: No medium found");
            return 1;
        }
        // Counted in blocks. For a node the store does not know it stays 0, and the pace stays at
        // its default.
        start = d.lastSessionStart();
        int speed = d.isDvd() ? d.dvdSpeed : d.cdSpeed;
        if (maxSpeed > 0)
            speed = std::min(speed, maxSpeed);
        // maxSpeed can only lower the speed: a DVD at 8 with a limit of 4 runs at 676 * 4 = 2704
        // blocks per second. The lower bound of 1 keeps the divisor in progress() above zero.
        blocksPerSecond = (d.isDvd() ? 676.0 : 75.0) * std::max(1, speed);
    }
    // From here on a signal only sets a flag, so a long loop must check the result of progress()
    // to remain stoppable.
    StopSignal::install();  // a SIGTERM cancels the comparison
    std::unique_ptr<DiscFile> disc;
    try {
        disc = std::make_unique<DiscFile>(node, false);
    } catch (const std::exception& e) {
        say("error: cannot open " + node + ": " + e.what());
        return 1;
    }
    std::error_code ec;
    fs::file_status status = fs::status(source, ec);
    if (ec || !fs::exists(status)) {
        say("error: cannot open " + source + ": No such file or directory");
        return 1;
    }

    if (fs::is_directory(status)) {
        auto volume = IsoVolume::read(*disc, start);
        if (!volume) {
            say(strf("error: no ISO 9660 file system in the session at block %lld",
                     static_cast<long long>(start)));
            return 1;
        }
        // Two indexes of the same entries. If several disc paths fold to one name, the last one
        // listed is kept in folded.
        std::map<std::string, IsoVolume::Entry> exact, folded;
        for (const IsoVolume::Entry& e : volume->entries()) {
            exact[e.path] = e;
            folded[isoName(e.path)] = e;
        }
        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(
                 source, fs::directory_options::follow_directory_symlink, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            if (fs::is_regular_file(it->path(), ec))
                files.push_back(it->path());
        }
        // Directory iteration has no defined order; sorting makes the error lines come in the same
        // order on every run.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::string relative = fs::relative(file, source, ec).string();
            const IsoVolume::Entry* found = nullptr;
            // An exact path wins. Folding both sides then finds files whose names the disc keeps
            // only in upper case with "_" for other characters.
            if (auto e = exact.find(relative); e != exact.end())
                found = &e->second;
            else if (auto f = folded.find(isoName(relative)); f != folded.end())
                found = &f->second;
            if (!found) {
                error(relative + ": not found on the disc");
                continue;
            }
            const IsoVolume::Entry& entry = *found;
            int64_t size = static_cast<int64_t>(fs::file_size(file, ec));
            if (entry.size != size) {
                error(strf("%s: %lld bytes on the disc, %lld in the source", relative.c_str(),
                           static_cast<long long>(entry.size), static_cast<long long>(size)));
                // The contents are not read when the sizes differ, but the bytes still count, so
                // the megabyte figure keeps pace with the source.
                if (!progress(size))
                    break;
                continue;
            }
            std::ifstream in(file, std::ios::binary);
            std::string a(1024 * 1024, '\0'), b(1024 * 1024, '\0');
            int64_t offset = 0;
            bool same = true, stop = false;
            while (offset < size) {
                size_t n = static_cast<size_t>(std::min<int64_t>(a.size(), size - offset));
                in.read(a.data(), static_cast<std::streamsize>(n));
                // The extent is taken as counted from the start of the disc, so start is not
                // added, unlike in the block comparison below.
                disc->read(entry.extent * DiscFile::kBlock + offset, b.data(), n);
                // Only the first difference in a file is reported; the rest is still read, which
                // keeps progress and pacing complete.
                if (same && memcmp(a.data(), b.data(), n) != 0) {
                    size_t at = 0;
                    // Needs no bound, since memcmp has just found a difference within n. Index 5
                    // in the second chunk is reported as byte 1048581.
                    while (a[at] == b[at])
                        ++at;
                    error(strf("%s: differs at byte %lld", relative.c_str(),
                               static_cast<long long>(offset + at)));
                    same = false;
                }
                offset += static_cast<int64_t>(n);
                if (!progress(static_cast<int64_t>(n))) {
                    // Leaves the loop over the files too, not just this file.
                    stop = true;
                    break;
                }
            }
            if (stop)
                break;
        }
        // Cancelling takes precedence over the error count: the run returns 1 even if no
        // difference was found.
        if (cancelled()) {
            say("verify cancelled");
            return 1;
        }
        say(strf("verify finished: %d errors", errors));
        return errors ? 1 : 0;
    }

    // An image file, or the device node of the master disc of a copy.
    int64_t length = 0;
    int64_t sourceStart = 0;
    std::unique_ptr<DiscFile> from;
    try {
        from = std::make_unique<DiscFile>(source, false);
    } catch (const std::exception& e) {
        say("error: cannot open " + source + ": " + e.what());
        return 1;
    }
    // A source without "/" is treated as an image file even if the store would recognise it as a
    // device.
    if (auto master = store.findByDevice(source); master && source.find('/') != std::string::npos) {
        DriveState m = store.load(*master);
        if (!m.hasMedium() || m.trayOpen) {
            say("error: No medium found in " + source);
            return 1;
        }
        // The volume's own size is preferred as the length to compare; without an ISO 9660 volume
        // everything up to the readable end counts.
        auto volume = IsoVolume::read(*from, 0);
        length =
            volume ? volume->volumeBlocks() * DiscFile::kBlock : m.readableEnd() * DiscFile::kBlock;
    } else {
        length = from->size();
    }
    std::string a(1024 * 1024, '\0'), b(1024 * 1024, '\0');
    int64_t differing = 0;
    for (int64_t offset = 0; offset < length;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(a.size(), length - offset));
        from->read(sourceStart + offset, a.data(), n);
        disc->read(start * DiscFile::kBlock + offset, b.data(), n);
        for (size_t block = 0; block < n; block += DiscFile::kBlock) {
            // An image need not end on a block boundary, so the last part may be shorter.
            size_t part = std::min<size_t>(DiscFile::kBlock, n - block);
            if (memcmp(a.data() + block, b.data() + block, part) != 0) {
                ++differing;
                // Every differing block is counted but only ten get a line: 25 bad blocks give ten
                // lines and a closing line that says 25. The numbers count from the start of the
                // session, not of the disc.
                if (differing <= 10)
                    error(strf("block %lld differs",
                               static_cast<long long>((offset + static_cast<int64_t>(block)) /
                                                      DiscFile::kBlock)));
            }
        }
        offset += static_cast<int64_t>(n);
        if (!progress(static_cast<int64_t>(n)))
            break;
    }
    if (cancelled()) {
        say("verify cancelled");
        return 1;
    }
    if (differing) {
        say(strf("error: the disc differs from %s in %lld blocks", source.c_str(),
                 static_cast<long long>(differing)));
        return 1;
    }
    say(strf("verify finished: %d errors", errors));
    return 0;
}

}  // namespace drivesim
