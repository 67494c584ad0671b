// The table that maps a program name to the personality that serves it.
#include <string>
#include <vector>

#include "CdrdaoTool.h"
#include "CdrecordTool.h"
#include "Console.h"
#include "ControlTool.h"
#include "DriveStore.h"
#include "DvdFormatTool.h"
#include "GrowisofsTool.h"
#include "MediaInfoTool.h"
#include "MkisofsTool.h"
#include "ReadcdTool.h"
#include "SchedulerTool.h"
#include "VerifyTool.h"

using namespace drivesim;

int runPersonality(const std::string& personality, const std::string& program,
                   const std::vector<std::string>& args) {
    if (personality == "drivesimctl")
        return ControlTool().run(args);
    if (personality == "setScheduler")
        return SchedulerTool().run(args);
    if (personality == "mkisofs")
        return MkisofsTool().run(args);
    if (personality == "cdrecord" || personality == "cdrecord-dummy" || personality == "wodim") {
        // The wodim name is always wodim; the cdrecord names play the drive
        // set's profile (Debian installs wodim as cdrecord).
        DriveStore store;
        bool wodim = personality == "wodim" || store.cdrecordProfile() == "wodim";
        return CdrecordTool(store, program,
                            wodim ? CdrecordTool::Flavour::Wodim : CdrecordTool::Flavour::Cdrecord)
            .run(args);
    }
    if (personality == "readcd" || personality == "readom") {
        DriveStore store;
        return ReadcdTool(store, program,
                          personality == "readom" ? ReadcdTool::Flavour::Readom
                                                  : ReadcdTool::Flavour::Readcd)
            .run(args);
    }
    if (personality == "cdrdao" || personality == "cdrdao-dummy") {
        DriveStore store;
        return CdrdaoTool(store).run(args);
    }
    if (personality == "growisofs" || personality == "growisofs-dummy") {
        DriveStore store;
        return GrowisofsTool(store).run(args);
    }
    if (personality == "dvd+rw-format" || personality == "dvd+rw-format-dummy") {
        DriveStore store;
        return DvdFormatTool(store).run(args);
    }
    if (personality == "dvd+rw-mediainfo") {
        DriveStore store;
        return MediaInfoTool(store).run(args);
    }
    if (personality == "Dvlverify-dummy") {
        DriveStore store;
        return VerifyTool(store).run(args);
    }
    Console::err(
        "drivesim: started as \"" + personality +
        "\"; run it under one of the names cdrecord, cdrecord-dummy, wodim, readcd, readom,\n"
        "cdrdao, cdrdao-dummy, growisofs, growisofs-dummy, dvd+rw-format, dvd+rw-format-dummy,\n"
        "dvd+rw-mediainfo, Dvlverify-dummy, setScheduler, mkisofs or drivesimctl\n"
        "(or as drivesim --as=NAME ...).\n");
    return 2;
}
