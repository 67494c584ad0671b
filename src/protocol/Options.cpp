#include "protocol/Options.h"

void Options::reset() {
    // Clients of the first protocol level expect a closed ISO 9660 disc with
    // Joliet and Rock Ridge names without asking for them.
    const int firstLevel = protocolLevel == 1 ? 1 : 0;
    acceptKey.clear();
    blankTOC = 0;
    bootImage.clear();
    burnOffline = 0;
    useInfFiles = 0;
    closeCD = firstLevel;
    copies = 1;
    dao = 0;
    dvdVideo = 0;
    format = 0;
    hfs = 0;
    hideContents = 0;
    joliet = firstLevel;
    laserOff = 0;
    medium.clear();
    overburn = 0;
    rejectEmptyCD = 0;
    rejectWithoutUserID = 0;
    rockRidge = firstLevel;
    speed = 0;
    verify = 0;
    volumeID.clear();
    writeProtection.clear();
    writer.clear();
    projectFrom = "-";
    projectTo = "-";
    projectLabel = "-";
    projectContents = "-";
}
