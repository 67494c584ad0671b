/*
 * Formats SCSI command traces and failure reports as text and writes them to Console::err. The
 * static functions turn sense numbers and command bytes into words, and trace and failure place
 * the results in fixed line layouts. Nothing here measures time: the 0.001s is constant text, and
 * the timeout is whatever number the caller passes.
 */
#include "ScsiReport.h"

#include "Console.h"
#include "Text.h"

namespace drivesim {

std::string ScsiReport::keyName(int key) {
    static const char* names[] = {"No Additional Sense", "Recovered Error", "Not Ready",
                                  "Medium Error",        "Hardware Error",  "Illegal Request",
                                  "Unit Attention",      "Data Protect",    "Blank Check"};
    // The range test comes first, so a negative key or one from 9 up never indexes the table; key
    // 9 yields "Vendor Unique".
    return key >= 0 && key < 9 ? names[key] : "Vendor Unique";
}

std::string ScsiReport::codeText(int code, int qualifier) {
    struct Entry {
        int code, qualifier;
        const char* text;
    };
    static const Entry table[] = {
        {0x00, 0x00, "no additional sense information"},
        {0x04, 0x01, "logical unit is in process of becoming ready"},
        {0x0C, 0x00, "write error"},
        {0x0C, 0x09, "write error - loss of streaming"},
        {0x21, 0x00, "lba out of range"},
        {0x24, 0x00, "invalid field in cdb"},
        {0x26, 0x00, "invalid field in parameter list"},
        {0x2C, 0x00, "command sequence error"},
        {0x30, 0x00, "incompatible medium installed"},
        {0x3A, 0x00, "medium not present"},
        {0x3A, 0x01, "medium not present - tray closed"},
        {0x3A, 0x02, "medium not present - tray open"},
        {0x64, 0x00, "illegal mode for this track"},
        {0x73, 0x03, "power calibration area error"},
    };
    // Code and qualifier must both match, with no fallback to the entry for qualifier 0. 0x3A with
    // 0x02 gives the tray open text, while 0x3A with 0x05 ends as "vendor unique sense code 0x3A".
    for (const Entry& e : table)
        if (e.code == code && e.qualifier == qualifier)
            return e.text;
    return strf("vendor unique sense code 0x%02X", code);
}

// Puts a blank before each byte, so {0x28, 0x00} becomes " 28 00" and stands two blanks after
// "CDB:" in the reports. An empty command gives an empty string.
std::string ScsiReport::cdbText(const std::vector<int>& cdb) {
    std::string text;
    for (int byte : cdb)
        text += strf(" %02X", byte);
    return text;
}

void ScsiReport::trace(const std::string& command, const std::vector<int>& cdb, int bus, int target,
                       int lun) const {
    Console::err(strf("Executing '%s' command on Bus %d Target %d, Lun %d timeout 40s\n",
                      command.c_str(), bus, target, lun));
    Console::err("CDB: " + cdbText(cdb) + "\n");
}

void ScsiReport::finished(int timeoutSeconds) const {
    Console::err(strf("cmd finished after 0.001s timeout %ds\n", timeoutSeconds));
}

void ScsiReport::failure(const std::string& command, const std::vector<int>& cdb,
                         const Sense& sense, long block, bool blockValid, long resid,
                         int timeoutSeconds) const {
    std::string text;
    if (errnoHeader)
        text += strf("Errno: 5 (Input/output error), %s scsi sendcmd: no error\n", command.c_str());
    else
        text += strf("%s: Input/output error. %s: scsi sendcmd: no error\n", prefix.c_str(),
                     command.c_str());
    text += "CDB: " + cdbText(cdb) + "\n";
    text += "status: 0x2 (CHECK CONDITION)\n";
    // Fixed-format sense data: the key is byte 2, and code and qualifier are bytes 12 and 13. The
    // block number is not encoded here, it shows only in the flags line.
    text += strf("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", sense.key,
                 sense.code, sense.qualifier);
    text += strf("Sense Key: 0x%X %s, Segment 0\n", sense.key, keyName(sense.key).c_str());
    text += strf("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense.code, sense.qualifier,
                 codeText(sense.code, sense.qualifier).c_str());
    text += strf("Sense flags: Blk %ld (%s)\n", block, blockValid ? "valid" : "not valid");
    // A residue of 0 is still printed; a negative one, the default, leaves the line out.
    if (resid >= 0)
        text += strf("resid: %ld\n", resid);
    text += strf("cmd finished after 0.001s timeout %ds\n", timeoutSeconds);
    Console::err(text);
}

}  // namespace drivesim
