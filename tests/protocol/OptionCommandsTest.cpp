// The set... commands: what each stores, its limits and its refusals, and
// that a refused command leaves the option as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"

using namespace protocoltest;
using Lines = std::vector<std::string>;

namespace {

// Sends the set... commands over a FakeConnection and compares both the reply and the session's
// Options after each. The fixture first fixes the limits and switches that the commands consult,
// such as 3 copies and speed 16, in a scoped configuration. One test walks a single session
// through a long list of steps, where each refusal is checked against the value an earlier step
// stored. The others use a new session per flag, or change the configuration before the session is
// created.
class OptionCommands : public ::testing::Test {
protected:
    OptionCommands() {
        config->maxCopies = 3;
        config->writers.maxSpeed = 16;
        config->item(config->itemIndex("anonymousUse")).activeValue = Boolean(true);
        config->item(config->itemIndex("overburnSupport")).activeValue = Boolean(true);
        // Verification starts switched off, so setVerify is refused in the long list; a later test
        // turns it on.
        config->item(config->itemIndex("verify")).activeValue = Integer(0);
    }
    testsupport::ScopedConfig config;
};

TEST_F(OptionCommands, EachCommandStoresItsValueOrKeepsTheOldOne) {
    using Check = std::function<void(const Options&)>;
    // The steps share one session, so their order matters: `setCopies 0` is expected to leave 2
    // because the step before stored 2. Out-of-range copies are refused, whereas a speed above the
    // limit is lowered to it, 48 becoming 16.
    const struct {
        const char* line;
        const char* reply;
        // Null where only the reply is of interest.
        Check check;
    } cases[] = {
        {"setCopies 2", "OK ", [](const Options& o) { EXPECT_EQ(o.copies, 2); }},
        {"setCopies 0", "ERR missing or invalid argument",
         [](const Options& o) { EXPECT_EQ(o.copies, 2); }},
        {"setCopies 99", "ERR missing or invalid argument",
         [](const Options& o) { EXPECT_EQ(o.copies, 2); }},
        {"setCopies 3", "OK ", [](const Options& o) { EXPECT_EQ(o.copies, 3); }},
        {"setCopies", "ERR missing or invalid argument",
         [](const Options& o) { EXPECT_EQ(o.copies, 3); }},
        {"setCopies many", "ERR missing or invalid argument",
         [](const Options& o) { EXPECT_EQ(o.copies, 3); }},
        {"setSpeed 48", "OK ", [](const Options& o) { EXPECT_EQ(o.speed, 16); }},
        {"setSpeed 4", "OK ", [](const Options& o) { EXPECT_EQ(o.speed, 4); }},
        {"setSpeed fast", "ERR missing or invalid argument",
         [](const Options& o) { EXPECT_EQ(o.speed, 4); }},
        {"setVolumeID ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "OK ",
         [](const Options& o) { EXPECT_EQ(o.volumeID, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"); }},
        {"setVolumeID", "ERR setVolumeID <ID>",
         [](const Options& o) { EXPECT_EQ(o.volumeID, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"); }},
        {"setWriteProtection 0123456789012345678901234567890123456789", "OK ",
         [](const Options& o) {
             // Keys are cut to 32 characters: of the 40 digits sent, three runs of ten and "01"
             // remain. The volume ID above is cut at the same length.
             EXPECT_EQ(o.writeProtection, "01234567890123456789012345678901");
             EXPECT_EQ(o.acceptKey, "");
         }},
        {"setWriteProtection a b", "ERR setWriteProtection <key>", nullptr},
        {"setAcceptKey KEY-KEY-KEY-KEY-KEY-KEY-KEY-KEY-KEY", "OK ",
         [](const Options& o) {
             EXPECT_EQ(o.acceptKey, "KEY-KEY-KEY-KEY-KEY-KEY-KEY-KEY-");
             // An accept key also becomes the write protection key and replaces the digits stored
             // earlier. The reverse does not hold, as the step for setWriteProtection shows.
             EXPECT_EQ(o.writeProtection, "KEY-KEY-KEY-KEY-KEY-KEY-KEY-KEY-");
         }},
        {"setAcceptKey", "ERR setAcceptKey <key>", nullptr},
        {"setWaitForEmptyCD", "OK ",
         [](const Options& o) {
             // Waiting for an empty disc drops the accept key set before and also turns on
             // rejectWithoutUserID.
             EXPECT_EQ(o.acceptKey, "");
             EXPECT_EQ(o.rejectWithoutUserID, 1);
         }},
        {"setMedium CD-RW", "OK ", [](const Options& o) { EXPECT_EQ(o.medium, "CD-RW"); }},
        {"setMedium DVD+R", "ERR This version of Dravnel has no DVD+R support!",
         [](const Options& o) { EXPECT_EQ(o.medium, "CD-RW"); }},
        {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]", nullptr},
        {"setBootImage //boot/eltorito.img", "OK ",
         [](const Options& o) { EXPECT_EQ(o.bootImage, "boot/eltorito.img"); }},
        {"setBootImage a/../../b", "ERR file name contains /../",
         [](const Options& o) { EXPECT_EQ(o.bootImage, "boot/eltorito.img"); }},
        {"setBootImage", "ERR setBootImage <filename>", nullptr},
        {"setProjectInfo anna bob label contents", "OK ",
         [](const Options& o) {
             // The command takes exactly four words, in this order; with three it answers with its
             // usage line.
             EXPECT_EQ(o.projectFrom, "anna");
             EXPECT_EQ(o.projectTo, "bob");
             EXPECT_EQ(o.projectLabel, "label");
             EXPECT_EQ(o.projectContents, "contents");
         }},
        {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>", nullptr},
        {"setOverburn", "OK ", [](const Options& o) { EXPECT_EQ(o.overburn, 1); }},
        {"setVerify", "ERR not supported", [](const Options& o) { EXPECT_EQ(o.verify, 0); }},
        {"setWriter Plextor%20A", "OK ",
         [](const Options& o) { EXPECT_EQ(o.writer, "Plextor A"); }},
        {"setWriter", "OK ", [](const Options& o) { EXPECT_EQ(o.writer, ""); }},
        {"SETDAO", "OK ", [](const Options& o) { EXPECT_EQ(o.dao, 1); }},
    };
    FakeConnection client;
    // Percent-decoding needs this level; without it the writer name would not arrive as "Plextor
    // A".
    client.command("setProtocol 4");
    for (const auto& step : cases) {
        EXPECT_EQ(client.command(step.line), Lines{step.reply}) << step.line;
        if (step.check)
            step.check(client.server->options);
    }
}

TEST_F(OptionCommands, FlagCommandsSetTheirOptionAndNothingElse) {
    const struct {
        const char* command;
        // A pointer to member lets one table both name the command and reach the field it should
        // change.
        int Options::*option;
    } flags[] = {
        {"setBlankTOC", &Options::blankTOC},
        {"setBurnOffline", &Options::burnOffline},
        {"setCloseCD", &Options::closeCD},
        {"setDAO", &Options::dao},
        {"setDVDVideo", &Options::dvdVideo},
        {"setFormat", &Options::format},
        {"setHFS", &Options::hfs},
        {"setHideContents", &Options::hideContents},
        {"setJoliet", &Options::joliet},
        {"setLaserOff", &Options::laserOff},
        {"setRejectEmptyCD", &Options::rejectEmptyCD},
        {"setRejectWithoutUserID", &Options::rejectWithoutUserID},
        {"setRockRidge", &Options::rockRidge},
    };
    for (const auto& flag : flags) {
        // A new session for each flag keeps one command's effect from hiding another's.
        FakeConnection client;
        // Above the first protocol level every flag starts at 0.
        client.command("setProtocol 4");
        client.command("resetOptions");
        // Flag commands take no argument, and extra words do not make them fail.
        EXPECT_EQ(client.command(std::string(flag.command) + " ignored words"), Lines{"OK "});
        // Compares all 13 flags after each command, so a command that sets a neighbour's field is
        // caught as well as one that misses its own.
        for (const auto& other : flags)
            EXPECT_EQ(client.server->options.*other.option, other.option == flag.option ? 1 : 0)
                << flag.command << " changed " << other.command;
    }
}

TEST_F(OptionCommands, VerifyOverburnAndShowFollowTheConfiguration) {
    // Any setting other than 0 is meant to permit the command; the option becomes 1, not the
    // configured 2.
    config->item(config->itemIndex("verify")).activeValue = Integer(2);
    config->item(config->itemIndex("overburnSupport")).activeValue = Boolean(false);
    FakeConnection client;
    EXPECT_EQ(client.command("setVerify"), Lines{"OK "});
    EXPECT_EQ(client.server->options.verify, 1);
    // Set to 1 by hand, so that the 0 below can only come from the command. Without overburn
    // support it still answers OK but stores 0.
    client.server->options.overburn = 1;
    EXPECT_EQ(client.command("setOverburn"), Lines{"OK "});
    EXPECT_EQ(client.server->options.overburn, 0);
    // The two show switches belong to the session itself and not to its Options.
    EXPECT_FALSE(client.server->showCdrecord);
    EXPECT_EQ(client.command("setShowCdrecord"), Lines{"OK "});
    EXPECT_TRUE(client.server->showCdrecord);
    EXPECT_FALSE(client.server->showMkisofs);
    EXPECT_EQ(client.command("setShowMkisofs"), Lines{"OK "});
    EXPECT_TRUE(client.server->showMkisofs);
}

}  // namespace
