// The table that maps a program name to the personality that serves it.
#include <algorithm>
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
#include "RunLog.h"
#include "SchedulerTool.h"
#include "VerifyTool.h"

using namespace drivesim;

// Picks the tool by personality and returns its exit status. The first three personalities return
// before the store is set up and the run is logged here. program, the separate second name, goes
// to the cdrecord and readcd tools, and the latter puts it in front of its messages.
int runPersonality(const std::string& personality, const std::string& program,
                   const std::vector<std::string>& args) {
    if (personality == "drivesimctl")
        return ControlTool().run(args);
    if (personality == "setScheduler")
        return SchedulerTool().run(args);
    if (personality == "mkisofs")
        return MkisofsTool().run(args);
    static const std::vector<std::string> driveTools = {"cdrecord",
                                                        "cdrecord-dummy",
                                                        "wodim",
                                                        "readcd",
                                                        "readom",
                                                        "cdrdao",
                                                        "cdrdao-dummy",
                                                        "growisofs",
                                                        "growisofs-dummy",
                                                        "dvd+rw-format",
                                                        "dvd+rw-format-dummy",
                                                        "dvd+rw-mediainfo",
                                                        "Dvlverify-dummy"};
    // Only names on the list get a store and a log entry, so a new drive tool has to be added
    // there as well as given a branch below.
    if (std::find(driveTools.begin(), driveTools.end(), personality) != driveTools.end()) {
        // Several personalities share one tool: wodim arrives as cdrecord and readom as readcd.
        // The branches therefore compare tool, and the flavour is chosen from personality.
        const std::string tool = toolOf(personality);
        // The tools are built around this store, so it has to live until their run() returns.
        DriveStore store;
        // Faults aimed at a tool fire only in its runs.
        DriveState::setRunningTool(tool);
        // The run is recorded before the tool starts, so one that hangs or fails still leaves its
        // line. The personality is logged, not program.
        RunLog(store.root()).note(personality, args);
        if (tool == "cdrecord") {
            // The wodim name is always wodim; the cdrecord names play the
            // drive set's profile (Debian installs wodim as cdrecord).
            bool wodim = personality == "wodim" || store.cdrecordProfile() == "wodim";
            return CdrecordTool(
                       store, program,
                       wodim ? CdrecordTool::Flavour::Wodim : CdrecordTool::Flavour::Cdrecord)
                .run(args);
        }
        if (tool == "readcd")
            return ReadcdTool(store, program,
                              personality == "readom" ? ReadcdTool::Flavour::Readom
                                                      : ReadcdTool::Flavour::Readcd)
                .run(args);
        if (tool == "cdrdao")
            return CdrdaoTool(store).run(args);
        if (tool == "growisofs")
            return GrowisofsTool(store).run(args);
        if (tool == "dvd+rw-format")
            return DvdFormatTool(store).run(args);
        if (tool == "dvd+rw-mediainfo")
            return MediaInfoTool(store).run(args);
        // Whatever has no branch above ends up here; of the listed names that is Dvlverify-dummy.
        // A listed tool whose branch is forgotten would run the verifier.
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
