/*
 * Answers with the process's effective ids unless an Override object has put others in their
 * place.
 */
#include "config/ProcessIdentity.h"

#include <unistd.h>

std::optional<uid_t> ProcessIdentity::uidOverride;
std::optional<gid_t> ProcessIdentity::gidOverride;

uid_t ProcessIdentity::effectiveUserId() {
    return uidOverride ? *uidOverride : geteuid();
}

gid_t ProcessIdentity::effectiveGroupId() {
    return gidOverride ? *gidOverride : getegid();
}

// Keeps the former overrides, so nested objects bring back the outer identity when destroyed in
// reverse order.
ProcessIdentity::Override::Override(uid_t uid, gid_t gid)
    : savedUid(uidOverride), savedGid(gidOverride) {
    uidOverride = uid;
    gidOverride = gid;
}

ProcessIdentity::Override::~Override() {
    uidOverride = savedUid;
    gidOverride = savedGid;
}
