// The job page in a real browser (headless chromium driven through
// chromedriver): a wrong password is shown, the right one opens the page, a
// folder with UTF-8 names chosen in the folder picker lands in the user's
// spool session with its directories and is burned on a simulated writer
// until the page says done, and a second user sees none of it. Screenshots at 1280 and 412 pixels
// are kept under the build tree (test-artifacts/).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/HeadlessBrowser.h"
#include "support/WebDriver.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// One long test drives the job page as a user would and compares what the page shows with what the
// daemon stored and burned. SetUp() prepares pages, accounts, the simulated writer and the
// configuration before it starts the daemon, and the test then works through WebDriver sessions on
// pageUrl(). Page changes arrive asynchronously, so the steps that depend on one wait for it with
// waitFor() before they read the spool, the disc or the page. The steps build on each other: the
// upload feeds the burn, and the burned job is what the second user must not see.
class JobPageBrowser : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef DRAVNEL_SANITIZER_BUILD
        GTEST_SKIP() << "the browser's work is checked in the regular build";
#endif
        if (chromiumProgram().empty() || WebDriver::driverProgram().empty())
            GTEST_SKIP() << "chromium or chromedriver is not installed "
                            "(scripts/install-deps installs them)";
        daemon.useShippedPages();
        // One account per line, as name, stored password and mail address separated by colons. The
        // file holds the stored form, while the test types the plain passwords.
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":anna@example.org\n" +
                      "ben:" + Accounts::storedForm("Ben-Pass-2") + ":ben@example.org\n");
        // The environment and the drive must be set before start(), because the daemon is launched
        // with them.
        daemon.env["DRAVNEL_LOGIN_DELAY_MS"] = "1";
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
        daemon.addSimulatedDrive("sr0", "0,0,0");
        daemon.writeConfig("logLevel = 4\nejectOnReservation = off\n");
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }
    // A skip in SetUp() leaves no daemon to stop, yet TearDown() still runs.
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }
    std::string pageUrl() const {
        return "http://127.0.0.1:" + std::to_string(daemon.port) + "/jobs/";
    }

    // The user field is cleared because sendKeys() appends: a second login would otherwise type
    // "annaanna". The password field is not cleared, so the login after a refused one also depends
    // on the page having emptied it.
    void logIn(WebDriver& browser, const std::string& user, const std::string& password) {
        const std::string userField = browser.find("#loginUser");
        const std::string passwordField = browser.find("#loginPassword");
        browser.clear(userField);
        browser.sendKeys(userField, user);
        browser.sendKeys(passwordField, password);
        browser.click(browser.find("#loginButton"));
    }
    // The files below the spool, by their path inside their track, with
    // their content.
    std::map<std::string, std::string> spoolFiles() {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(daemon.spoolDir)) {
            // Dravnel.info is left out so that the map can be compared directly with the uploaded
            // folder.
            if (!entry.is_regular_file() || entry.path().filename() == "Dravnel.info")
                continue;
            std::string path = fs::relative(entry.path(), daemon.spoolDir).string();
            // <user>-<session>/track001/...
            path = path.substr(path.find('/') + 1);
            // The first cut dropped the session directory, this one drops the track:
            // "anna-1/track001/Urlaub/readme.txt" becomes "track001/Urlaub/readme.txt" and then
            // "Urlaub/readme.txt".
            files[path.substr(path.find('/') + 1)] = readFile(entry.path().string());
        }
        return files;
    }

    DaemonHarness daemon;
};

TEST_F(JobPageBrowser, LogInUploadAFolderBurnItAndStayApartFromOtherUsers) {
    // The keys serve three times: as paths of the source files, as expected spool paths and, with
    // a leading slash, as names on the disc. They start with the chosen folder's own name, which
    // the upload has to keep.
    const std::map<std::string, std::string> folder = {
        {"Urlaub/readme.txt", "hello\n"},
        {"Urlaub/Bilder/Straße am Meer.txt", "UTF-8 name\n"},
        {"Urlaub/Bilder/größer.bin", std::string(300000, 'g')},
    };
    TempDir source;
    for (const auto& [path, content] : folder) {
        fs::create_directories(fs::path(source / path).parent_path());
        writeFile(source / path, content);
    }

    WebDriver browser(1280, 1000);
    browser.navigate(pageUrl());
    ASSERT_TRUE(browser.waitFor("return !document.getElementById('loginView').hidden;"));

    logIn(browser, "anna", "wrong");
    ASSERT_TRUE(browser.waitFor(
        "return document.getElementById('loginError').textContent === 'Invalid password.';"));
    // The error text alone would not show that the work view stayed closed.
    EXPECT_TRUE(browser.execute("return document.getElementById('workView').hidden;") == true);

    logIn(browser, "anna", "Anna-Pass-1");
    ASSERT_TRUE(browser.waitFor("return !document.getElementById('workView').hidden;"));
    EXPECT_EQ(browser.execute("return document.getElementById('whoami').textContent;"), "anna");

    // Typing a path into a file input selects it without opening the system's dialog.
    browser.sendKeys(browser.find("#folderPicker"), source / "Urlaub");
    // One list entry per file has to be marked as stored before the spool is read, otherwise the
    // comparison could meet a half finished upload.
    ASSERT_TRUE(browser.waitFor(
        "return document.querySelectorAll('#uploadList li.jobs-stored').length === 3;"))
        << browser.execute("return document.getElementById('uploadError').textContent;");
    std::map<std::string, std::string> stored = spoolFiles();
    EXPECT_EQ(stored, folder);
    EXPECT_TRUE(browser.waitFor(
        "return document.getElementById('spoolInfo').textContent.startsWith('3 ');"));

    // The disc goes in before the click, so the job finds one when it takes the writer.
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    browser.click(browser.find("#burnButton"));
    // The script yields false while the list is still empty, so the wait covers both the
    // appearance of the job and its end. On failure the page's own texts and the daemon's output
    // are printed.
    ASSERT_TRUE(
        browser.waitFor("const item = document.querySelector('#jobList li');"
                        "return item !== null && item.classList.contains('jobs-done');"))
        << browser.execute(
               "return document.getElementById('jobList').textContent + ' ' + "
               "document.getElementById('startError').textContent;")
        << daemon.output();
    // By their Rock Ridge names, which keep the UTF-8 bytes.
    const std::string disc = daemon.simDir + "/dev-sr0";
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300000 bytes.
    for (const auto& [path, content] : folder)
        EXPECT_TRUE(runProgram({"/usr/bin/isoinfo", "-R", "-i", disc, "-x", "/" + path}).out ==
                    content)
            << path;

    const std::string artifacts = DRAVNEL_BIN_DIR "/../test-artifacts";
    fs::create_directories(artifacts);
    browser.setWindowSize(1280, 1500);
    // Each size is scrolled to the top first, so the pictures start at the same place.
    browser.execute("window.scrollTo(0, 0); return true;");
    browser.screenshot(artifacts + "/jobs-1280-en.png");
    browser.setWindowSize(412, 1600);
    browser.execute("window.scrollTo(0, 0); return true;");
    browser.screenshot(artifacts + "/jobs-412-en.png");
    // A coarse check that a picture was written at all, its content is not compared.
    EXPECT_TRUE(fs::file_size(artifacts + "/jobs-412-en.png") > 1000);

    // Ben, in a browser of his own, sees nothing of Anna's.
    WebDriver second(1280, 1000);
    // Anna's browser stays open and logged in meanwhile, so both sessions exist at the same time.
    second.navigate(pageUrl());
    ASSERT_TRUE(second.waitFor("return !document.getElementById('loginView').hidden;"));
    logIn(second, "ben", "Ben-Pass-2");
    ASSERT_TRUE(second.waitFor("return !document.getElementById('workView').hidden;"));
    EXPECT_TRUE(
        second.waitFor("return document.getElementById('spoolInfo').textContent === "
                       "'0 files, 0 KB stored';"))
        << second.execute("return document.getElementById('spoolInfo').textContent;");
    EXPECT_TRUE(second.execute("return document.querySelectorAll('#jobList li').length === 0 && "
                               "!document.getElementById('noJobs').hidden;") == true);
    // Anna's page still lists her one job, so Ben's empty list does not come from the job having
    // vanished.
    EXPECT_TRUE(browser.execute("return document.querySelectorAll('#jobList li').length;") == 1);

    // Logging out ends Anna's session: a reload shows the login again.
    browser.click(browser.find("#logoutButton"));
    // Waiting for the login view before loading the page again keeps the reload from overtaking
    // the logout.
    ASSERT_TRUE(browser.waitFor("return !document.getElementById('loginView').hidden;"));
    browser.navigate(pageUrl());
    ASSERT_TRUE(browser.waitFor("return !document.getElementById('loginView').hidden;"));
}

}  // namespace
