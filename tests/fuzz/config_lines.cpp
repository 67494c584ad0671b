// Feeds arbitrary bytes, cut into lines as the configuration reader cuts
// them, to the line splitter and to setFromLine of a fresh configuration.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"

namespace {

void apply(Config& config, const std::string& line, int lineNumber) {
    std::string name, value;
    if (!Config::splitLine(line.c_str(), name, value))
        return;
    try {
        config.setFromLine(lineNumber, name.c_str(), value.c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Config config;
    // The first byte chooses which file the lines seem to come from.
    config.readingMainFile = size > 0 && (data[0] & 1);

    // Lines end at LF or after 1023 bytes, as a 1024-byte fgets buffer reads them.
    std::string line;
    int lineNumber = 0;
    for (size_t i = 0; i < size; ++i) {
        line += static_cast<char>(data[i]);
        if (data[i] == '\n' || line.size() == 1023) {
            apply(config, line, ++lineNumber);
            line.clear();
        }
    }
    if (!line.empty())
        apply(config, line, ++lineNumber);

    // The table stays within its limit and sorted for the binary search.
    if (config.itemCount() > Config::kMaxItems)
        abort();
    for (int i = 1; i < config.itemCount(); ++i) {
        if (strcasecmp(config.item(i - 1).name.cstr(), config.item(i).name.cstr()) >= 0)
            abort();
        if (config.findItem(config.item(i).name.cstr()) != i)
            abort();
    }
    return 0;
}
