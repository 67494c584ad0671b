// drivesimctl: creates and removes simulated drives, inserts and removes
// media, moves trays, shows the state, sets the speed factor, switches the
// autoloader and queues faults.
#pragma once

#include <string>
#include <vector>

namespace drivesim {

class DriveStore;

class ControlTool {
public:
    // Exit statuses of run().
    static constexpr int kOk = 0;
    static constexpr int kFailed = 1;  // the command could not be carried out
    static constexpr int kUsage = 2;   // the command line is wrong

    // The fault kinds a drive accepts.
    static const std::vector<std::string>& faultKinds();
    // The tools (as toolOf names them) whose runs can meet a fault kind.
    static const std::vector<std::string>& toolsMeeting(const std::string& kind);

    explicit ControlTool(std::string rootOverride = "") : root(std::move(rootOverride)) {}
    int run(const std::vector<std::string>& args);

private:
    int usage(const std::string& problem) const;
    int create(DriveStore& store, const std::vector<std::string>& args) const;
    int insert(DriveStore& store, const std::vector<std::string>& args) const;
    int show(DriveStore& store, const std::vector<std::string>& args) const;
    int list(DriveStore& store) const;
    int autoload(DriveStore& store, const std::vector<std::string>& args) const;
    int fault(DriveStore& store, const std::vector<std::string>& args) const;
    int profile(DriveStore& store, const std::vector<std::string>& args) const;
    int speed(DriveStore& store, const std::vector<std::string>& args) const;

    std::string root;
};

}  // namespace drivesim
