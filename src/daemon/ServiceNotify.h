// Tells a service manager (systemd, Type=notify) how the daemon stands. Does
// nothing when the daemon was not started by one (no NOTIFY_SOCKET) or was
// built without libsystemd.
#pragma once

namespace ServiceNotify {

// Start-up is over: the first reload has finished and connections are served.
void ready();
// The daemon ends (SIGTERM).
void stopping();

}  // namespace ServiceNotify
