// The SCSI transport's reports as cdrecord, readcd and cdrdao print them: the
// "-V" command trace and the block printed for a failed command (CDB, status,
// sense bytes, "Sense Key: ...", "Sense Code: 0x.. Qual 0x.. (text)").
#pragma once

#include <string>
#include <vector>

namespace drivesim {

struct Sense {
    int key = 0;
    int code = 0;
    int qualifier = 0;
};

class ScsiReport {
public:
    // `program` prefixes the error header; `errnoStyle` selects cdrkit's
    // "Errno: 5 (...), cmd scsi sendcmd" header instead of cdrtools'.
    ScsiReport(std::string program, bool errnoStyle)
        : prefix(std::move(program)), errnoHeader(errnoStyle) {}

    // "Executing '...' command on Bus ..." and the CDB line (standard error).
    void trace(const std::string& command, const std::vector<int>& cdb, int bus, int target,
               int lun) const;
    // "cmd finished after ...s timeout ...s"
    void finished(int timeoutSeconds = 40) const;
    // The report of a command that failed with CHECK CONDITION.
    void failure(const std::string& command, const std::vector<int>& cdb, const Sense& sense,
                 long block = 0, bool blockValid = false, long resid = -1,
                 int timeoutSeconds = 40) const;

    static std::string keyName(int key);
    static std::string codeText(int code, int qualifier);
    static std::string cdbText(const std::vector<int>& cdb);

private:
    std::string prefix;
    bool errnoHeader;
};

}  // namespace drivesim
