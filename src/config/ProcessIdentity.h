// The effective user and group the daemon runs as, as the environment checks
// see them. Tests stand in another identity to follow the paths a daemon
// started by an ordinary user takes.
#pragma once

#include <sys/types.h>

#include <optional>

class ProcessIdentity {
public:
    static uid_t effectiveUserId();
    static gid_t effectiveGroupId();
    static bool runsAsRoot() { return effectiveUserId() == 0; }

    // Replaces the identity for its lifetime (tests only; not thread-safe).
    class Override {
    public:
        Override(uid_t uid, gid_t gid);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        std::optional<uid_t> savedUid;
        std::optional<gid_t> savedGid;
    };

private:
    static std::optional<uid_t> uidOverride;
    static std::optional<gid_t> gidOverride;
};
