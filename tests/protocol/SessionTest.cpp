// A protocol session from its construction to its end: the greeting with its
// refusals, the live-session count and the reload that waits for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"

using namespace protocoltest;
using Lines = std::vector<std::string>;

namespace {

// The tests change the configuration, so the greeting file and error level are put back by hand
// afterwards. The greeting file points into a temporary directory, and only the first test creates
// it; the others look at the last line or the features alone.
class Greeting : public ::testing::Test {
protected:
    void SetUp() override {
        savedGreeting = config.greetingFile;
        config.greetingFile = dir / "greeting";
    }
    void TearDown() override {
        config.greetingFile = savedGreeting;
        config.errorLevel = 0;
    }
    // The greeting without the version line and the feature listing.
    static Lines afterFeatures(const Lines& lines) {
        // Index 0 is the version line, so the list must hold at least that one. The loop stops at
        // the first line that is no HINT, and the size check covers a list of nothing but hints.
        size_t first = 1;
        while (first < lines.size() && lines[first].rfind("HINT ", 0) == 0)
            ++first;
        return Lines(lines.begin() + static_cast<long>(first), lines.end());
    }

    testsupport::ScopedConfig scoped;
    // Bound to the configuration that scoped provides, so it has to stay declared after it.
    Config& config = scoped.get();
    String savedGreeting;
    testsupport::TempDir dir;
};

TEST_F(Greeting, VersionFeaturesGreetingFileAndConnected) {
    // Longer than one INFO line carries: the 1500 characters go out as 1023 and 477, split and not
    // cut. The empty line still gives "INFO ", and the last line is sent although no LF ends it.
    std::string longLine(1500, 'g');
    testsupport::writeFile(dir / "greeting", "Welcome\n\n" + longLine + "\nlast line");
    FakeConnection client;
    client.server->greet();
    Lines lines = client.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "INFO Dravnel Elite 2.6.92n");
    EXPECT_EQ(afterFeatures(lines),
              (Lines{"INFO Welcome", "INFO ", "INFO " + longLine.substr(0, 1023),
                     "INFO " + longLine.substr(1023), "INFO last line", "OK connected"}));
    EXPECT_FALSE(client.server->quitRequested);
}

TEST_F(Greeting, FeatureListingFollowsTheConfiguration) {
    // The hints are compared in order. False and 0 leave a hint out, and so does
    // feature.calculateMD5 at 2, while 1 gives md5=1. Some hints differ from their item's name:
    // PAM appears as managedAccounts, and maxMBytesPerSession as maxMBTransferPerProject.
    struct Case {
        std::vector<std::pair<const char*, ConfigItem::Value>> items;
        Lines hints;
    };
    const Case cases[] = {
        {{{"anonymousUse", Boolean(false)},
          {"audioCDSupport", Boolean(false)},
          {"feature.calculateMD5", Integer(2)},
          {"verify", Integer(0)},
          {"maxMBytesPerSession", Integer(650)}},
         {"HINT defaultSpeed 8 4 4", "HINT maxCopies 10", "HINT maxSpeed 8",
          "HINT maxMBTransferPerProject 650"}},
        {{{"anonymousUse", Boolean(true)},
          {"askForProjectInfo", Boolean(true)},
          {"audioCDSupport", Boolean(true)},
          {"cdrdao", Boolean(true)},
          {"defaultSpeed", Integer(16)},
          {"feature.calculateMD5", Integer(1)},
          {"PAM", Boolean(true)},
          {"MP3decoding", Boolean(true)},
          {"oggDecoding", Boolean(true)},
          {"overburnSupport", Boolean(true)},
          {"verify", Integer(3)}},
         {"HINT anonymousUse", "HINT askForProjectInfo", "HINT audioCDSupport", "HINT cdrdao",
          "HINT defaultSpeed 16 4 4", "HINT md5=1", "HINT managedAccounts", "HINT maxCopies 10",
          "HINT maxSpeed 8", "HINT maxMBTransferPerProject 800", "HINT mp3", "HINT ogg",
          "HINT overburnSupport", "HINT verify=3"}},
    };
    for (const Case& c : cases) {
        // The settings must live until sendFeatures has run, and end with the round so that the
        // next case starts without them.
        std::vector<std::unique_ptr<ScopedItem>> settings;
        for (const auto& [name, value] : c.items)
            settings.push_back(std::make_unique<ScopedItem>(name, value));
        FakeConnection client;
        client.server->sendFeatures();
        EXPECT_EQ(client.lines(), c.hints);
    }
}

TEST_F(Greeting, RefusedAboveTheConnectionLimit) {
    ScopedItem limit("maxOpenConnections", Integer(2));
    // Each client is greeted as it connects; the count includes itself.
    FakeConnection first;
    first.server->greet();
    FakeConnection second;
    second.server->greet();
    FakeConnection third;
    third.server->greet();
    EXPECT_EQ(afterFeatures(first.lines()).back(), "OK connected");
    EXPECT_EQ(afterFeatures(second.lines()).back(), "OK connected");
    // The second client brings the count to 2, which the limit still allows; the third makes it 3.
    // The message names the limit, not the count.
    EXPECT_EQ(afterFeatures(third.lines()).back(),
              "ERR 2 users (the maximum) are already connected");
    EXPECT_FALSE(second.server->quitRequested);
    // A refusal asks the session to end through quitRequested; greet itself leaves the connection
    // in place.
    EXPECT_TRUE(third.server->quitRequested);
}

TEST_F(Greeting, RefusedOnAConfigurationError) {
    // The value is 77947, and the address in the refusal shows 12411: only the low 16 bits are
    // used as the port.
    config.item(config.itemIndex("portNo")).activeValue = Integer(65536 + 12411);
    config.errorLevel = 100;
    FakeConnection client;
    client.server->greet();
    // Zeroed and one byte longer than gethostname may fill, so the name ends in a null byte even
    // when it is cut.
    char host[4097] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(afterFeatures(client.lines()).back(), "ERR Server Configuration Error - see http://" +
                                                        std::string(host) + ":12411/ for details");
    EXPECT_TRUE(client.server->quitRequested);
    // A pending reload is no error.
    config.errorLevel = 95;
    // A new connection is needed, since the first has already been asked to quit.
    FakeConnection later;
    later.server->greet();
    EXPECT_EQ(afterFeatures(later.lines()).back(), "OK connected");
}

TEST(SessionCount, ReloadWaitsForTheLastSession) {
    int reloads = 0;
    LiveSessions::setReloadAction([&] { ++reloads; });
    // The counts are compared with this start value, but the reload checks also need that no other
    // session is alive.
    const int before = LiveSessions::count();
    {
        // A session counts from its construction; neither client is greeted here.
        auto first = std::make_unique<FakeConnection>();
        auto second = std::make_unique<FakeConnection>();
        EXPECT_EQ(LiveSessions::count(), before + 2);
        EXPECT_EQ(second->server->connectionNumber, first->server->connectionNumber + 1);
        // With two sessions alive the reload is only noted as pending.
        LiveSessions::reloadWhenIdle();
        EXPECT_EQ(reloads, 0);
        EXPECT_TRUE(LiveSessions::reloadIsPending());
        first.reset();
        EXPECT_EQ(reloads, 0);
        // The last session runs the reload as it is destroyed, which is why the counter can be
        // checked at once.
        second.reset();
        EXPECT_EQ(reloads, 1);
        EXPECT_FALSE(LiveSessions::reloadIsPending());
    }
    EXPECT_EQ(LiveSessions::count(), before);
    // Without sessions a reload runs at once, and only once.
    LiveSessions::reloadWhenIdle();
    EXPECT_EQ(reloads, 2);
    { FakeConnection passing; }
    // The passing session brought the count back to idle. Had the immediate reload left itself
    // pending, this would be 3.
    EXPECT_EQ(reloads, 2);
    // The action refers to the local counter, so it must be taken away before the test returns.
    LiveSessions::setReloadAction(nullptr);
}

}  // namespace
