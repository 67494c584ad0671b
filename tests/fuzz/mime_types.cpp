// Feeds arbitrary bytes as a MIME table, looked up with a file name taken
// from the same bytes: the lookup must stay inside the table and always
// answer with a type.
#include <cstdint>
#include <string>

#include "config/MimeTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is the file name, the rest the table.
    const size_t newline = input.find('\n');
    const std::string name = input.substr(0, newline);
    const std::string table = newline == std::string::npos ? "" : input.substr(newline + 1);
    if (MimeTable::typeIn(table, name.c_str()).empty() && name.find('\0') == std::string::npos)
        __builtin_trap();
    return 0;
}
