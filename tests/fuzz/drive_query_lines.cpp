// Feeds arbitrary bytes, cut into lines, to the parsers of the drive queries
// and tool version checks: bus scan, drive names, inquiry, capabilities,
// cdrecord's version and help, the IDE survey, mkisofs, growisofs and the
// audio decoders. None may crash or read outside its line.
#include <cstdint>
#include <string>

#include "config/CdrecordOutput.h"
#include "config/RootGate.h"
#include "config/ToolVersions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string inquiryName;
    CdrecordOutput::HelpOptions options;
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string line = input.substr(start, end - start);
        const char* text = line.c_str();
        CdrecordOutput::parseScanLine(text, "");
        CdrecordOutput::parseScanLine(text, "ATAPI");
        if (auto drive = CdrecordOutput::parseDriveName(text))
            CdrecordOutput::capabilityDefaults(text, true, drive->name);
        CdrecordOutput::addInquiryLine(text, inquiryName);
        if (auto version = CdrecordOutput::parseVersionLine(text))
            version->patchedForDvd();
        CdrecordOutput::addHelpLine(text, options);
        if (auto device = RootGate::parseIdeLine(text))
            device->kernelParameter();
        ToolVersions::parseMkisofsLine(text);
        ToolVersions::parseGrowisofsLine(text);
        ToolVersions::mpg123Version(text);
        ToolVersions::ogg123Version(text);
        ToolVersions::soxVersion(text);
        start = end + 1;
    }
    return 0;
}
