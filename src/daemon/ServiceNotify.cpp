#include "daemon/ServiceNotify.h"

#if defined(DRAVNEL_WITH_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

namespace ServiceNotify {

void ready() {
#if defined(DRAVNEL_WITH_SYSTEMD)
    sd_notify(0, "READY=1\nSTATUS=Serving");
#endif
}

void stopping() {
#if defined(DRAVNEL_WITH_SYSTEMD)
    sd_notify(0, "STOPPING=1");
#endif
}

}  // namespace ServiceNotify
