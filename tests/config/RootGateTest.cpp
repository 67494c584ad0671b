/*
 * Checks, without starting a program, the exact arguments of four gate commands and how one line
 * of the IDE survey becomes a device with a CD-ROM flag and a kernel parameter.
 */
#include <gtest/gtest.h>

#include "config/RootGate.h"

namespace {

using Args = std::vector<std::string>;

TEST(RootGate, BuildsOneCommandPerMode) {
    const std::string gate = "/usr/bin/DvlrootGate";
    EXPECT_EQ(RootGate::listIdeDevices(gate)->arguments(), (Args{gate, "-listIDEDevices"}));
    EXPECT_EQ(RootGate::prepareDevice(gate, "/dev/sr0", 107)->arguments(),
              (Args{gate, "-prepareDevice", "dev=/dev/sr0", "uid=107"}));
    EXPECT_EQ(RootGate::rescanScsi(gate)->arguments(), (Args{gate, "-scsi"}));
    EXPECT_EQ(RootGate::authenticate(gate)->arguments(), (Args{gate, "-pam"}));
}

TEST(RootGate, ReadsIdeSurveyLines) {
    struct {
        const char* line;
        bool parsed;
        bool ideCdrom;
        const char* parameter;
    } cases[] = {
        {"/dev/hdc cdrom ide-cdrom", true, true, "hdc=ide-scsi"},
        {"/dev/hdd\tcdrom\tide-cd", true, true, "hdd=ide-scsi"},
        {"/dev/hdb cdrom ide-scsi", true, false, "hdb=ide-scsi"},
        {"/dev/hda disk ide-disk", true, false, "hda=ide-scsi"},
        {"/dev/hdc cdrom", false, false, ""},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        auto device = RootGate::parseIdeLine(c.line);
        // Two fields, as in "/dev/hdc cdrom", give no device, and the loop moves on before the
        // empty result could be read.
        ASSERT_EQ(device.has_value(), c.parsed) << c.line;
        if (!device)
            continue;
        // "/dev/hdb cdrom ide-scsi" parses but does not count, so the driver matters as well as
        // the type.
        EXPECT_EQ(device->isIdeCdrom(), c.ideCdrom) << c.line;
        EXPECT_EQ(device->kernelParameter(), c.parameter) << c.line;
    }
}

}  // namespace
