#include "protocol/TimeText.h"

#include <cstdio>

namespace timetext {
namespace {

struct tm localOf(time_t when) {
    if (when == 0)
        when = time(nullptr);
    struct tm local;
    localtime_r(&when, &local);
    return local;
}

}  // namespace

std::string dateTime(time_t when) {
    struct tm t = localOf(when);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string compact(time_t when) {
    struct tm t = localOf(when);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string minutes(time_t when) {
    struct tm t = localOf(when);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min);
    return text;
}

}  // namespace timetext
