// The pages in a real browser: headless Chromium loads the status page, the
// about page and the configuration listing from the running daemon; the
// rendered DOM is checked and a phone-sized screenshot of the status page
// is kept under the build tree (test-artifacts/).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/HeadlessBrowser.h"

using namespace testsupport;

namespace {

class Browser : public ::testing::Test {
protected:
    void SetUp() override {
        chromium = findProgram("chromium");
        if (chromium.empty())
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
        daemon.useShippedPages();
        daemon.writeConfig("logLevel = 4\n");
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }

    // Runs the browser on the page with `extra` options; its standard output.
    std::string browse(const std::string& path, const std::vector<std::string>& extra) {
        RunResult result =
            runHeadless(chromium, "http://127.0.0.1:" + std::to_string(daemon.port) + path, extra);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    std::string dom(const std::string& path, const std::string& language = "en") {
        return browse(path, {"--accept-lang=" + language, "--dump-dom"});
    }

    std::string chromium;
    DaemonHarness daemon;
};

TEST_F(Browser, RendersTheStatusAboutAndConfigurationPages) {
    const std::string status = dom("/status.html");
    EXPECT_NE(status.find("<table id=\"writers\">"), std::string::npos) << status;
    EXPECT_NE(status.find(">1</td>"), std::string::npos) << "a writer row";
    EXPECT_NE(status.find("<span class=\"state state-free\">free</span></td>"), std::string::npos);

    const std::string german = dom("/status.html", "de");
    EXPECT_NE(german.find("<h2>Brenner</h2>"), std::string::npos) << german;
    EXPECT_NE(german.find("<span class=\"state state-free\">frei</span></td>"), std::string::npos);

    EXPECT_NE(dom("/about.html").find("Dravnel Elite 2.6.92n"), std::string::npos);
    EXPECT_NE(dom("/config.html").find("portNo"), std::string::npos);

    const std::string artifacts = DRAVNEL_BIN_DIR "/../test-artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string shot = artifacts + "/status-phone.png";
    unlink(shot.c_str());
    browse("/status.html", {"--window-size=412,915", "--screenshot=" + shot});
    struct stat image;
    ASSERT_EQ(stat(shot.c_str(), &image), 0);
    EXPECT_GT(image.st_size, 1000);
}

}  // namespace
