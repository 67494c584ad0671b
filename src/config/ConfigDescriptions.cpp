/*
 * Finds an item's description by a linear, case-blind search of a constant table generated from
 * the built-in item list, so a new list entry brings its text along.
 */
#include "config/ConfigDescriptions.h"

#include <strings.h>

#include <cstring>

#include "config/ConfigItemList.h"

namespace {

struct Description {
    const char* name;
    const char* text;
};

// The built-in items' texts, then the one all device items share.
const Description kDescriptions[] = {
#define DRAVNEL_CONFIG_DESCRIPTION(accessor, name, type, defaultValue, description) \
    {name, description},
    DRAVNEL_CONFIG_ITEMS(DRAVNEL_CONFIG_DESCRIPTION)
#undef DRAVNEL_CONFIG_DESCRIPTION
        {"device.", "Priority or highest speed of one writer for one medium."},
};

}  // namespace

const char* ConfigDescriptions::of(const char* name) {
    // Every device name is cut to the shared prefix, which matches the table's last entry.
    if (strncmp(name, "device.", 7) == 0)
        name = "device.";
    for (const Description& entry : kDescriptions)
        if (strcasecmp(entry.name, name) == 0)
            return entry.text;
    return "";
}
