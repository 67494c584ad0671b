// The local-time texts of session log lines, histories and tool log names.
// A time of 0 stands for now.
#pragma once

#include <ctime>
#include <string>

namespace timetext {

// "20240131 09:05:07"
std::string dateTime(time_t when);
// "20240131090507"
std::string compact(time_t when);
// "2024-01-31 09:05"
std::string minutes(time_t when);

}  // namespace timetext
