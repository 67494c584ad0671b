// The plain fields of the configuration: file locations, tool versions, the
// writer table, the identity and the older settings that lines set outside
// the item table. They copy as they stand, so a field added here is copied
// with the configuration without further ado.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/MimeTable.h"
#include "config/WriterInfo.h"
#include "foundation/String.h"

struct ConfigFields {
    // The "mime.types" table of the configuration directory.
    MimeTable mimeTable;

    // Tool version texts for the status pages, filled by the tool checks.
    String cdrecordVersion{"cdrecord"};
    String dvdToolsVersion{""};
    String mkisofsVersion{"mkisofs"};
    String mpg123Version{""};
    String ogg123Version{""};
    String soxVersion{""};

    String configDir;
    String configFile;
    String accountsFile;
    String greetingFile;
    String noticeFile;  // the reservation notice file "waitForCD"
    String passwordFile;

    // The drives the last reload found.
    WriterTable writers;
    bool mkisofsWithUTF8 = false;

    // The "debug" item, copied for the log.
    String debug{""};

    // Older settings read from lines but kept outside the item table.
    std::optional<String> eMailOnError;
    // HOME for the programs the daemon runs (the homeDir line).
    std::optional<String> homeDir;
    String groupName{"dravnel"};
    int groupId = 0;
    bool imageOnTheFly = true;
    bool laser = true;
    int maxCopies = 10;
    String organization{"unknown"};
    bool removeSessions = false;
    uint16_t statusPortNo = 0;
    String userName{"dravnel"};
    int userId = 0;
    // The named default user or group does not exist and id 0 stands in for
    // it; start-up refuses to run that way rather than keep root's rights.
    bool userUnknown = false;
    bool groupUnknown = false;
    String unknownUserName;
    String unknownGroupName;
    int waitForCD = 10;

    // True while the main file is read; the root file alone may name the
    // user and the group.
    bool readingMainFile = false;
    // Why the last reading did not read the root file (it stopped before it,
    // or the file could not be opened); empty when it was read.
    std::string rootFileUnread{"no reading has been made"};
};
