#include "protocol/TimeText.h"

#include <ctime>

namespace timetext {
namespace {

// The local time `when` (0: now) in a strftime layout.
std::string formatted(time_t when, const char* layout) {
    if (when == 0)
        when = time(nullptr);
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof text, layout, &local);
    return text;
}

}  // namespace

std::string dateTime(time_t when) {
    return formatted(when, "%Y%m%d %H:%M:%S");
}

std::string compact(time_t when) {
    return formatted(when, "%Y%m%d%H%M%S");
}

std::string minutes(time_t when) {
    return formatted(when, "%Y-%m-%d %H:%M");
}

}  // namespace timetext
