// Words on a command line at protocol level 4 and above: a blank, "%" and
// control characters become "%" and two hex digits; every other byte (UTF-8
// names included) is sent as it is, which the server copies unchanged.
#pragma once

#include <string>

std::string encodeWord(const std::string& text);
// The server's name encoding back to bytes ("%XX", "%uXXXX" as UTF-8).
std::string decodeName(const std::string& text);
