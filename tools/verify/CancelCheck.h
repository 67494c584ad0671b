// Whether the comparison is to stop: after SIGTERM, or when the daemon, which
// may not be allowed to signal this program, has created the cancel file
// "/tmp/Dvlcancel-" followed by this process's id.
#pragma once

#include <string>

class CancelCheck {
public:
    // Installs the SIGTERM handler (it only sets a flag).
    CancelCheck();

    // True once SIGTERM came or the cancel file was seen. Only a regular file
    // (not a link) owned by root or by the user who started the program
    // counts: anyone may create files in /tmp. A file that counts is removed.
    bool requested();

    static std::string cancelFilePath();

private:
    const std::string path;
    bool seen = false;
};
