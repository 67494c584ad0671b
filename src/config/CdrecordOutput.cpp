#include "config/CdrecordOutput.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/StringTokenizer.h"

namespace {

bool contains(const char* text, const char* part) {
    return strstr(text, part) != nullptr;
}

// A decimal number as the C library reads it (white space and sign first);
// moves `text` past it. False when no digit follows.
bool readNumber(const char*& text, int& value) {
    char* end = nullptr;
    long number = strtol(text, &end, 10);
    if (end == text)
        return false;
    if (number > INT_MAX)
        number = INT_MAX;
    if (number < INT_MIN)
        number = INT_MIN;
    value = static_cast<int>(number);
    text = end;
    return true;
}

std::string withoutTrailingBlanks(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

}  // namespace

CdrecordOutput::ScanLine CdrecordOutput::parseScanLine(const char* line,
                                                       const std::string& prefix) {
    ScanLine result;
    // devname: 'ATAPI'
    // The first pass stops here: the remaining drives are the ATAPI pass's.
    if (prefix.empty() && std::string_view(line).starts_with("devname: ") &&
        contains(line, "ATA")) {
        result.kind = ScanLine::EndOfPass;
        return result;
    }
    // scsibus0:  /  0,1,0     1) *  /  2,0,0   200) 'ATA     ' 'Hitachi HTS72202' 'DC4O' Disk
    if (!contains(line, "CD-ROM") && !contains(line, "WORM"))
        return result;
    // \t2,0,0\t200) 'PLEXTOR ' 'DVDR   PX-760A  ' '1.03' Removable CD-ROM
    result.kind = ScanLine::Unparsable;
    int bus, target, lun;
    const char* p = line;
    if (!readNumber(p, bus) || *p++ != ',' || !readNumber(p, target) || *p++ != ',' ||
        !readNumber(p, lun))
        return result;
    result.kind = ScanLine::Drive;
    std::string triple =
        std::to_string(bus) + "," + std::to_string(target) + "," + std::to_string(lun);
    result.devArg = prefix.empty() ? triple : prefix + ":" + triple;
    return result;
}

std::optional<CdrecordOutput::DriveName> CdrecordOutput::parseDriveName(const char* scanLine) {
    const char* quote = strchr(scanLine, '\'');
    if (!quote)
        return std::nullopt;
    DriveName drive;
    int quotes = 0;
    for (const char* p = quote + 1; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\'') {
            if (++quotes == 3)
                break;
            continue;
        }
        drive.name += static_cast<char>(c);
        if (c > ' ' && c != '=')
            drive.model += static_cast<char>(c);
    }
    return drive;
}

void CdrecordOutput::addInquiryLine(const char* line, std::string& name) {
    // Vendor_info    : 'HL-DT-ST'
    // Identifikation : 'DVDRAM GSA-U10N '
    // Identification : 'DVD-RAM GH80N   '   (cdrkit's spelling)
    // Revision       : '1.05'
    const std::string_view text(line);
    if (!text.starts_with("Vendor_info") && !text.starts_with("Identifikation") &&
        !text.starts_with("Identification") && !text.starts_with("Revision"))
        return;
    const char* open = strchr(line, '\'');
    if (!open)
        return;
    const char* close = strchr(open + 1, '\'');
    std::string field = close ? std::string(open + 1, close) : std::string(open + 1);
    field = withoutTrailingBlanks(field);
    if (field.empty())
        return;
    if (!name.empty())
        name += ' ';
    name += field;
}

std::vector<std::pair<std::string, int>> CdrecordOutput::capabilityDefaults(
    const char* line, bool dvdSupport, const std::string& driveName) {
    std::vector<std::pair<std::string, int>> settings;
    //   Does write CD-R media
    if (contains(line, "Does write CD-R "))
        settings.emplace_back("CD-R", 8);
    //   Does write CD-RW media
    if (contains(line, "Does write CD-RW"))
        settings.emplace_back("CD-RW", 4);
    if (!dvdSupport)
        return settings;
    //   Does read DVD-ROM media
    if (contains(line, "Does read DVD"))
        settings.emplace_back("DVD", 4);
    //   Does write DVD-R media
    if (contains(line, "Does write DVD-R ")) {
        settings.emplace_back("DVD-R", 2);
        settings.emplace_back("DVD-RW", 2);
    }
    // The capability page predates DVD+: the drive's name tells.
    if (driveName.find("DVD+") != std::string::npos) {
        settings.emplace_back("DVD+R", 2);
        settings.emplace_back("DVD+RW", 2);
    }
    //   Does write DVD-RAM media
    if (contains(line, "Does write DVD-RAM "))
        settings.emplace_back("DVD-RAM", 2);
    return settings;
}

bool CdrecordOutput::Version::patchedForDvd() const {
    return first.find("DVD") != std::string::npos || first.find("dvd") != std::string::npos ||
           second.find("dvd") != std::string::npos;
}

std::optional<CdrecordOutput::Version> CdrecordOutput::parseVersionLine(const char* line) {
    // Cdrecord-Clone 2.01a38 (i686-pc-linux-gnu) Copyright (C) 1995-2004 Joerg Schilling
    // Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd
    std::vector<std::string> found = StringTokenizer::words(line);
    if (found.size() < 2)
        return std::nullopt;
    return Version{found[0], found[1]};
}

void CdrecordOutput::addHelpLine(const char* line, HelpOptions& options) {
    // \tgracetime=#\tset the grace time before starting to write to #.
    if (contains(line, "gracetime=#"))
        options.gracetime = true;
    // \t-tao\t\tWrite disk in TAO mode.
    if (contains(line, "-tao"))
        options.tao = true;
}
