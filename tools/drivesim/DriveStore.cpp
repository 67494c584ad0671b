/*
 * Keeps the simulated drives as files below one root directory and changes them for the tools. A
 * change runs load, callback and save in update() under the drive's lock, while plain readers take
 * no lock and rely on replaceFile() swapping whole files. The medium methods change a DriveState
 * in memory and its node file on disk at once, so they belong inside an update() callback, whose
 * save then publishes the matching state. settle() builds on removeMedium() and insertMedium(),
 * which in turn empties the drive first. Settings follow the same pattern with a lock of their
 * own.
 */
#include "DriveStore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "DiscFile.h"
#include "FileLock.h"
#include "IsoVolume.h"
#include "SimClock.h"
#include "Text.h"

namespace fs = std::filesystem;

namespace drivesim {

namespace {

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes a file next to its target and renames it into place.
void replaceFile(const std::string& path, const std::string& content) {
    // The temporary file lies in the target's directory because rename is atomic only within one
    // file system. The process id keeps two processes from writing the same temporary file.
    std::string temp = path + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content;
        // Flushing here brings a full disk to light while the old file is still in place; the
        // stream is closed before the rename.
        if (!out.flush())
            throw std::runtime_error("cannot write " + temp);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        throw std::runtime_error("cannot replace " + path);
    }
}

// The result of create_directories is ignored, since what counts is whether a directory that can
// be written and entered is there afterwards.
bool usableDirectory(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return fs::is_directory(path, ec) && access(path.c_str(), W_OK | X_OK) == 0;
}

// weakly_canonical also accepts a path whose last parts do not exist; on an error the path is
// compared as it was given.
std::string canonical(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    return ec ? path : p.string();
}

}  // namespace

std::string DriveStore::defaultRoot() {
    const char* env = getenv("DRAVNEL_SIM_DIR");
    if (env && *env)
        return env;
    // This test creates the directory as a side effect when the process has the rights for it.
    if (usableDirectory("/var/lib/Dravnel/sim"))
        return "/var/lib/Dravnel/sim";
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/dravnel-sim";
}

DriveStore::DriveStore(const std::string& root) : dir(root) {
    // The empty entry stands for the root itself and comes first.
    for (const char* sub : {"", "/drives", "/dev", "/audio", "/out"}) {
        std::error_code ec;
        fs::create_directories(dir + sub, ec);
        if (!fs::is_directory(dir + sub))
            throw std::runtime_error("cannot create the state directory " + dir + sub);
    }
}

// Names become parts of file paths, so a slash is refused, and a leading dot too, which rules out
// "." and "..".
bool DriveStore::validName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}

std::vector<std::string> DriveStore::names() const {
    std::vector<std::string> result;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(dir + "/drives", ec)) {
        std::string file = entry.path().filename().string();
        // Leftover temporary files end in ".tmp.PID" and lock files in ".lock", so neither is
        // taken for a drive. Cutting six characters turns "dvd.state" into "dvd".
        if (endsWith(file, ".state") && file[0] != '.')
            result.push_back(file.substr(0, file.size() - 6));
    }
    std::sort(result.begin(), result.end());
    return result;
}

bool DriveStore::exists(const std::string& name) const {
    return validName(name) && fs::exists(statePath(name));
}

DriveState DriveStore::load(const std::string& name) const {
    if (!exists(name))
        throw std::runtime_error("no drive " + name);
    return DriveState::parse(readWhole(statePath(name)));
}

void DriveStore::save(const DriveState& drive) const {
    replaceFile(statePath(drive.name), drive.serialize());
}

DriveState DriveStore::update(const std::string& name,
                              const std::function<void(DriveState&)>& change) {
    // Checked before locking because FileLock creates its file, and an unknown name would leave a
    // stray lock behind.
    if (!exists(name))
        throw std::runtime_error("no drive " + name);
    // The state is read only after the lock is held, so it includes the last writer's change. The
    // callback must not call update() for the same drive: flock treats the second descriptor as a
    // rival, and the process would wait for itself.
    FileLock lock(lockPath(name));
    DriveState drive = load(name);
    change(drive);
    save(drive);
    return drive;
}

void DriveStore::create(DriveState drive) {
    if (!validName(drive.name))
        throw std::runtime_error("invalid drive name " + drive.name);
    FileLock lock(lockPath(drive.name));
    // Tested under the lock, so that of two processes creating the same name one gets the
    // exception.
    if (fs::exists(statePath(drive.name)))
        throw std::runtime_error("drive " + drive.name + " exists");
    if (drive.node.empty())
        drive.node = defaultNodePath(drive.name);
    std::error_code ec;
    fs::create_directories(fs::path(drive.node).parent_path(), ec);
    DiscFile node(drive.node, true);
    // A node path chosen by the caller is emptied as well. The state is saved last, so the drive
    // becomes visible once its node exists.
    node.truncate(0);
    save(drive);
}

void DriveStore::remove(const std::string& name) {
    if (!exists(name))
        throw std::runtime_error("no drive " + name);
    FileLock lock(lockPath(name));
    DriveState drive = load(name);
    clearAudio(drive);
    std::error_code ec;
    fs::remove(statePath(name), ec);
    // A node outside the default place is left on disk.
    if (drive.node == defaultNodePath(name))
        fs::remove(drive.node, ec);
    fs::remove(lockPath(name), ec);
}

std::optional<std::string> DriveStore::findByDevice(const std::string& argument) const {
    if (argument.empty())
        return std::nullopt;
    std::vector<DriveState> drives;
    for (const std::string& name : names()) {
        try {
            drives.push_back(load(name));
        } catch (const std::exception&) {
            // a drive removed while scanning
        }
    }
    // Device addresses are compared for all drives before any path is tried. Drives come in name
    // order, so the first name wins when two share an address.
    for (const DriveState& d : drives)
        if (d.devArg == argument)
            return d.name;
    if (argument.find('/') != std::string::npos) {
        // Both sides are resolved, so a symbolic link to the node finds the drive too.
        std::string wanted = canonical(argument);
        for (const DriveState& d : drives)
            if (canonical(d.node) == wanted)
                return d.name;
    }
    return std::nullopt;
}

void DriveStore::insertMedium(DriveState& drive, const MediumRequest& medium) const {
    const MediumType* type = findMediumType(medium.type);
    if (!type)
        throw std::runtime_error("unknown medium type " + medium.type);
    // The type and reading checks come before the old disc is removed, so a refused request leaves
    // it in the drive.
    if (type->dvd && !drive.readsDvd())
        throw std::runtime_error("drive " + drive.name + " cannot read DVD media");
    if (drive.hasMedium())
        removeMedium(drive, false);
    drive.medium = type->name;
    // The serial is what a tool compares after a long run to see whether its disc is still the one
    // inserted.
    drive.mediumSerial += 1;
    drive.closed = false;
    drive.unfixated = false;
    drive.formatted = false;
    drive.tracks.clear();
    drive.capacity = medium.capacity > 0 ? medium.capacity : type->capacity;

    std::string image;
    // A given image wins over the generated one, and a medium that cannot be recorded gets content
    // even when none was asked for.
    if (!medium.image.empty()) {
        image = readWhole(medium.image);
    } else if (medium.written || !type->recordable) {
        image =
            IsoVolume::minimalImage(medium.volumeId, medium.preparer,
                                    {{"README.TXT", "A disc of the Dravnel drive simulator.\n"}});
    }
    DiscFile disc(drive.node, true);
    disc.truncate(0);
    if (!image.empty()) {
        disc.write(0, image.data(), image.size());
        Track track;
        // A partial last block counts as a whole one: with 2048-byte blocks, 4097 bytes make 3
        // blocks.
        track.length =
            (static_cast<int64_t>(image.size()) + DiscFile::kBlock - 1) / DiscFile::kBlock;
        drive.tracks.push_back(track);
        // An image larger than the medium raises the capacity, so the used part does not exceed
        // it.
        if (drive.capacity < track.length)
            drive.capacity = track.length;
        drive.closed = !medium.appendable || !type->recordable;
        if (type->overwritable || drive.medium == "DVD-RW")
            drive.formatted = type->overwritable;
    }
    drive.trayOpen = false;
    // Has to follow the assignment of the medium, since the waiting time depends on hasMedium().
    noteTrayClosed(drive);
}

void DriveStore::removeMedium(DriveState& drive, bool keep) const {
    if (!drive.hasMedium())
        return;
    if (keep && !drive.isBlank()) {
        // The count goes up before the name is built, so the first disc of drive "a" becomes
        // "a-1.iso". A failed copy is ignored and the disc is removed all the same.
        drive.stackCount += 1;
        std::string target =
            dir + "/out/" + drive.name + "-" + std::to_string(drive.stackCount) + ".iso";
        std::error_code ec;
        fs::copy_file(drive.node, target, fs::copy_options::overwrite_existing, ec);
    }
    // The node itself stays: a tool may hold it open while the robot works.
    DiscFile(drive.node, true).truncate(0);
    clearAudio(drive);
    drive.medium.clear();
    drive.capacity = 0;
    drive.closed = false;
    drive.unfixated = false;
    drive.formatted = false;
    drive.tracks.clear();
}

void DriveStore::settle(DriveState& drive) const {
    if (drive.autoload.empty())
        return;
    MediumRequest blank;
    blank.type = drive.autoload;
    blank.capacity = drive.autoloadCapacity;
    // An open tray gives up a written disc but keeps a blank one, which is simply drawn in again.
    // With the tray closed a disc stays, written or not, and only an empty drive is filled.
    if (drive.trayOpen) {
        if (drive.hasMedium() && !drive.isBlank())
            removeMedium(drive, true);
        if (!drive.hasMedium())
            insertMedium(drive, blank);
        drive.trayOpen = false;
    } else if (!drive.hasMedium()) {
        insertMedium(drive, blank);
    }
}

void DriveStore::noteTrayClosed(DriveState& drive) const {
    // A real unit spins the disc up for about two seconds after loading.
    double factor = speedFactor();
    // The factor scales the delay: 0.5 gives 1000 ms, and 0 makes the unit ready at once. Without
    // a disc there is nothing to wait for.
    drive.readyAtMs =
        drive.hasMedium() ? SimClock::nowMs() + static_cast<int64_t>(2000 * factor) : 0;
}

std::string DriveStore::audioTrackPath(const DriveState& drive, int trackNumber) const {
    return strf("%s/audio/%s/track%02d.cdda", dir.c_str(), drive.name.c_str(), trackNumber);
}

void DriveStore::clearAudio(const DriveState& drive) const {
    std::error_code ec;
    fs::remove_all(dir + "/audio/" + drive.name, ec);
}

std::string DriveStore::setting(const std::string& key) const {
    try {
        // The key is matched together with its "=", so a longer key beginning with the same
        // letters does not match.
        for (const std::string& line : split(readWhole(dir + "/settings"), '\n'))
            if (startsWith(line, key + "="))
                return line.substr(key.size() + 1);
    } catch (const std::exception&) {
        // no settings yet
    }
    return "";
}

void DriveStore::setSetting(const std::string& key, const std::string& value) {
    FileLock lock(dir + "/settings.lock");
    std::string text;
    try {
        // Other settings are copied over and old lines of this key dropped, so the key ends up
        // once, at the end of the file.
        for (const std::string& line : split(readWhole(dir + "/settings"), '\n'))
            if (!line.empty() && !startsWith(line, key + "="))
                text += line + "\n";
    } catch (const std::exception&) {
        // the first setting
    }
    replaceFile(dir + "/settings", text + key + "=" + value + "\n");
}

double DriveStore::speedFactor() const {
    const char* env = getenv("DRAVNEL_SIM_SPEED");
    if (env && *env) {
        // An unreadable or negative value falls through to the saved setting and then to 1; zero
        // is accepted.
        if (auto value = parseNumber(env); value && *value >= 0)
            return *value;
    }
    if (auto value = parseNumber(setting("speed")); value && *value >= 0)
        return *value;
    return 1.0;
}

void DriveStore::setSpeedFactor(double factor) {
    setSetting("speed", strf("%g", factor));
}

std::string DriveStore::cdrecordProfile() const {
    // Any saved value other than "wodim", including none, reads as "cdrtools".
    return setting("cdrecord") == "wodim" ? "wodim" : "cdrtools";
}

void DriveStore::setCdrecordProfile(const std::string& profile) {
    setSetting("cdrecord", profile);
}

}  // namespace drivesim
