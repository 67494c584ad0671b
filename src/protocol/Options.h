// The per-connection settings that the set... commands fill and the job
// commands read. `protocolLevel` survives a reset; three defaults depend on it.
#pragma once

#include <string>

class Options {
public:
    Options() { reset(); }

    // Every field but protocolLevel back to its start value.
    void reset();

    int protocolLevel = 1;
    std::string acceptKey;
    int blankTOC = 0;
    std::string bootImage;
    int burnOffline = 0;
    int useInfFiles = 0;
    int closeCD = 0;
    int copies = 1;
    int dao = 0;
    int dvdVideo = 0;
    int format = 0;
    int hfs = 0;
    int hideContents = 0;
    int joliet = 0;
    int laserOff = 0;
    std::string medium;
    int overburn = 0;
    int rejectEmptyCD = 0;
    int rejectWithoutUserID = 0;
    int rockRidge = 0;
    int speed = 0;
    int verify = 0;
    std::string volumeID;
    std::string writeProtection;
    std::string writer;
    std::string projectFrom;
    std::string projectTo;
    std::string projectLabel;
    std::string projectContents;
};
