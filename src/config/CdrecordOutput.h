// Turns the lines cdrecord prints for the drive queries (bus scan, inquiry,
// capabilities, version, help) into values. Pure text work: no descriptor is
// read here, so every rule is tested by feeding recorded lines.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

class CdrecordOutput {
public:
    // What one line of "cdrecord -scanbus" means to the bus scan.
    struct ScanLine {
        enum Kind {
            Other,       // names no CD-ROM or WORM device: skipped silently
            Unparsable,  // names one, but does not start with bus,target,lun: logged, skipped
            Drive,       // a drive at `devArg`
            EndOfPass,   // an ATA device name in the pass without prefix: stop reading
        };
        Kind kind = Other;
        std::string devArg;  // "b,t,l", or "<prefix>:b,t,l"
    };
    // One scan line of the pass with `prefix` (empty for the first pass).
    static ScanLine parseScanLine(const char* line, const std::string& prefix);

    // Display name and model text of the quoted fields of a scan line
    // ('vendor' 'model' 'revision'): the name is vendor and model with the
    // text between their quotes, the model text both without blanks.
    struct DriveName {
        std::string name;
        std::string model;
    };
    // Nothing when the line holds no "'".
    static std::optional<DriveName> parseDriveName(const char* scanLine);

    // "Vendor_info", "Identifikation" (also the English "Identification")
    // and "Revision" lines of "-inq": the quoted text without trailing blanks
    // is appended to `name`, separated by one blank. Other lines leave it.
    static void addInquiryLine(const char* line, std::string& name);

    // Device item media and default speeds that one "-prcap" line implies.
    // Without DVD support only the CD lines count; a drive whose name holds
    // "DVD+" writes DVD+R and DVD+RW whatever the line says.
    static std::vector<std::pair<std::string, int>> capabilityDefaults(
        const char* line, bool dvdSupport, const std::string& driveName);

    // The two first words of the "-version" line; nothing when fewer.
    struct Version {
        std::string first;
        std::string second;
        std::string text() const { return first + " " + second; }
        // A build patched for DVDs ("DVD" or "dvd" in the first word, "dvd"
        // in the second), not the original cdrecord.
        bool patchedForDvd() const;
    };
    static std::optional<Version> parseVersionLine(const char* line);

    // Options that "-help" lines announce.
    struct HelpOptions {
        bool gracetime = false;  // "gracetime=#"
        bool tao = false;        // "-tao"
    };
    static void addHelpLine(const char* line, HelpOptions& options);
};
