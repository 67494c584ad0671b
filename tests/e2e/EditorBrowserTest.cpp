// The editor pages in a real browser: headless Chromium opens the writers
// page, chooses another CD-R speed in the form, types the administrator
// password and saves; the configuration file and the writers table then
// hold the new speed, 6x.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/HeadlessBrowser.h"

using namespace testsupport;

namespace {

// A page of the test's own that drives the editor page in a frame of the
// same origin and reports what the answer said.
constexpr const char* kDriver = R"(<!DOCTYPE html>
<html><body>
<iframe id="editor" src="/config/writers.html"></iframe>
<script>
const frame = document.getElementById('editor');
let submitted = false;
frame.onload = () => {
  const page = frame.contentDocument;
  if (!submitted) {
    submitted = true;
    const select = page.querySelector('select[name$=".CD-R"]');
    document.body.setAttribute('data-item', select.name);
    select.value = '6';
    page.getElementById('password').value = 'secret';
    page.getElementById('save').click();
    return;
  }
  const answer = document.createElement('pre');
  answer.id = 'answer';
  answer.textContent = page.body.innerHTML.includes('#008000') ? 'accepted' : 'refused';
  document.body.appendChild(answer);
};
</script>
</body></html>
)";

class EditorBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        chromium = findProgram("chromium");
        if (chromium.empty())
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
        daemon.useShippedPages();
        writeFile(daemon.httpDir + "/drive.html", kDriver);
        daemon.writeConfig("logLevel = 4\n");
        // The editor rewrites lines written as name=value in place.
        std::string text = readFile(daemon.configDir + "/config");
        for (size_t at; (at = text.find(" = ")) != std::string::npos;)
            text.replace(at, 3, "=");
        writeFile(daemon.configDir + "/config", text);
        writeFile(daemon.configDir + "/password", "secret", 0600);
        daemon.start();
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0) << daemon.output();
        }
    }

    std::string dom(const std::string& path) {
        RunResult result =
            runHeadless(chromium, "http://127.0.0.1:" + std::to_string(daemon.port) + path,
                        {"--virtual-time-budget=15000", "--dump-dom"});
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    std::string chromium;
    DaemonHarness daemon;
};

TEST_F(EditorBrowser, ChangesTheCdrSpeedOfAWriter) {
    const std::string before = dom("/config/writers.html");
    const size_t cdr = before.find(".CD-R\"");
    ASSERT_NE(cdr, std::string::npos) << before;
    const std::string listBefore = before.substr(cdr, before.find("</select>", cdr) - cdr);
    // Speed 6 must not be selected yet, or the check at the end would pass without any change.
    EXPECT_EQ(listBefore.find("selected=\"\" value=\"6\""), std::string::npos) << listBefore;

    const std::string driven = dom("/drive.html");
    // The driver writes this element on the frame's second load only, so finding it also shows
    // that the form was submitted.
    EXPECT_NE(driven.find("<pre id=\"answer\">accepted</pre>"), std::string::npos) << driven;
    const size_t named = driven.find("data-item=\"");
    ASSERT_NE(named, std::string::npos) << driven;
    // 11 is the length of data-item=" with its quote; the name runs from there to the closing
    // quote.
    const std::string item = driven.substr(named + 11, driven.find('"', named + 11) - named - 11);

    // The newlines on both sides demand a whole line, so a value such as 60 would not match.
    EXPECT_NE(readFile(daemon.configDir + "/config").find("\n" + item + "=6\n"), std::string::npos)
        << readFile(daemon.configDir + "/config");
    // A new browser loads the page again, so the selected option comes from the daemon's markup
    // and not from the choice made in the form.
    const std::string after = dom("/config/writers.html");
    const size_t select = after.find("name=\"" + item + "\"");
    ASSERT_NE(select, std::string::npos) << after;
    const std::string list = after.substr(select, after.find("</select>", select) - select);
    EXPECT_NE(list.find("selected=\"\" value=\"6\">6x"), std::string::npos) << list;
}

}  // namespace
