// The state directory of the simulated drives. Layout below the root:
//   settings             global settings (speed factor, cdrecord profile)
//   drives/NAME.state    one drive (DriveState text), replaced atomically
//   drives/NAME.lock     its lock file (FileLock)
//   dev/NAME             default device node file: the disc's bytes
//   audio/NAME/trackNN.cdda   audio tracks written to the disc in NAME
//   out/NAME-N.iso       written discs the autoloader has taken out
//   runs                 one line per tool run (RunLog)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DriveState.h"

namespace drivesim {

class DriveStore {
public:
    // $DRAVNEL_SIM_DIR; else /var/lib/Dravnel/sim when it exists or can be
    // created and is writable; else $TMPDIR/dravnel-sim (TMPDIR default /tmp).
    static std::string defaultRoot();

    // Creates the directory layout when missing; throws std::runtime_error.
    explicit DriveStore(const std::string& root = defaultRoot());
    const std::string& root() const { return dir; }

    std::vector<std::string> names() const;  // sorted
    bool exists(const std::string& name) const;
    // The saved state (a reader never sees a half-written file).
    DriveState load(const std::string& name) const;
    // Applies `change` under the drive's lock and saves the result, which is
    // returned. An exception from `change` leaves the saved state as it was.
    DriveState update(const std::string& name, const std::function<void(DriveState&)>& change);
    // Registers a new drive and creates its empty device node file.
    void create(DriveState drive);
    void remove(const std::string& name);

    // The drive a tool argument names: its device argument ("0,0,0",
    // "ATAPI:0,0,0") or the path of its device node.
    std::optional<std::string> findByDevice(const std::string& argument) const;

    // Medium handling; call inside update() with the drive's state.
    struct MediumRequest {
        std::string type;
        int64_t capacity = 0;     // 0: the type's default
        std::string image;        // written disc: this image as its first session
        bool written = false;     // written disc without an image: a small generated one
        bool appendable = false;  // a written disc still open for sessions
        std::string volumeId = "DRIVESIM";
        std::string preparer;
    };
    void insertMedium(DriveState& drive, const MediumRequest& medium) const;
    // Takes the disc out; a written disc goes to out/ first when `keep`.
    void removeMedium(DriveState& drive, bool keep) const;
    // The autoloader: with the tray open it takes a written disc out, puts a
    // blank one in and closes the tray; a closed empty tray gets a blank disc.
    void settle(DriveState& drive) const;
    // The tray is closing on a disc: the unit is "becoming ready" for a while.
    void noteTrayClosed(DriveState& drive) const;

    std::string audioTrackPath(const DriveState& drive, int trackNumber) const;
    std::string defaultNodePath(const std::string& name) const { return dir + "/dev/" + name; }

    // The speed factor: $DRAVNEL_SIM_SPEED, else the saved setting, else 1.
    double speedFactor() const;
    void setSpeedFactor(double factor);
    // The program the cdrecord names play for this drive set: "cdrtools"
    // (the default) or "wodim" (Debian's cdrkit build).
    std::string cdrecordProfile() const;
    void setCdrecordProfile(const std::string& profile);

    static bool validName(const std::string& name);

private:
    std::string statePath(const std::string& name) const {
        return dir + "/drives/" + name + ".state";
    }
    std::string lockPath(const std::string& name) const {
        return dir + "/drives/" + name + ".lock";
    }
    void save(const DriveState& drive) const;
    // A `key=value` line of the settings file; empty when it is not set.
    std::string setting(const std::string& key) const;
    void setSetting(const std::string& key, const std::string& value);
    void clearAudio(const DriveState& drive) const;

    std::string dir;
};

}  // namespace drivesim
