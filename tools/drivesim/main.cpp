// drivesim: the drive simulator. One program that acts as cdrecord, readcd,
// cdrdao, growisofs, dvd+rw-format, dvd+rw-mediainfo, the verify program's
// simulation, setScheduler and an mkisofs front end, chosen by the name it was
// started under, plus drivesimctl to set the drives up.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "CdrecordTool.h"
#include "Console.h"
#include "ControlTool.h"
#include "DriveStore.h"
#include "Text.h"

using namespace drivesim;

int runPersonality(const std::string& personality, const std::string& program,
                   const std::vector<std::string>& args);

int main(int argc, char** argv) {
    std::string program = argc > 0 ? argv[0] : "drivesim";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string personality = baseName(program);
    if (personality == "drivesim" && !args.empty() && args[0].rfind("--as=", 0) == 0) {
        personality = args[0].substr(5);
        args.erase(args.begin());
    }
    try {
        return runPersonality(personality, program, args);
    } catch (const std::exception& e) {
        Console::err(personality + ": " + e.what() + "\n");
        return 1;
    }
}
