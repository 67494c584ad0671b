// The shipped pages on a 412-pixel phone in headless Chromium, in English
// and German: no element reaches past the right edge of the viewport except
// inside a box that scrolls sideways (the wide tables). Each page is loaded
// into a frame of a small checking page that the test puts beside the
// shipped ones; screenshots are kept under the build tree (test-artifacts/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"
#include "support/HeadlessBrowser.h"

using namespace testsupport;

namespace {

constexpr int kPhoneWidth = 412;

// Lists the elements of the framed page that reach outside its width and
// have no ancestor that scrolls sideways; the verdict goes into #result.
const char* const kChecker = R"(
const frame = document.getElementById('page');
frame.onload = () => {
  const doc = frame.contentDocument;
  const width = doc.documentElement.clientWidth;
  const view = frame.contentWindow;
  const bad = [];
  // A page's sections shown after its login are measured too.
  for (const section of doc.querySelectorAll('section[hidden]'))
    section.hidden = false;
  for (const element of doc.body.querySelectorAll('*')) {
    let scrolls = false;
    for (let up = element.parentElement; up && !scrolls; up = up.parentElement) {
      const overflow = view.getComputedStyle(up).overflowX;
      scrolls = overflow === 'auto' || overflow === 'scroll';
    }
    const box = element.getBoundingClientRect();
    if (!scrolls && box.width > 0 && (box.right > width + 0.5 || box.left < -0.5))
      bad.push(element.tagName + (element.id ? '#' + element.id : '') + ' ' +
               Math.round(box.left) + '..' + Math.round(box.right));
  }
  if (doc.documentElement.scrollWidth > width)
    bad.push('page ' + doc.documentElement.scrollWidth);
  document.getElementById('result').textContent =
      'width ' + width + ' overflow: ' + (bad.length ? bad.join(', ') : 'none');
};
)";

class Layout : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef DRAVNEL_SANITIZER_BUILD
        // The layout is the browser's work on the shipped files; the regular
        // build checks it, and the sanitizers would only slow the browser's
        // twenty-four page loads down.
        GTEST_SKIP() << "the layout check runs in the regular build";
#endif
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

    std::string browse(const std::string& path, const std::vector<std::string>& extra) {
        std::vector<std::string> options = {"--hide-scrollbars"};
        options.insert(options.end(), extra.begin(), extra.end());
        RunResult result = runHeadless(
            chromium, "http://127.0.0.1:" + std::to_string(daemon.port) + path, options);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    // The checker's verdict on `page`. The checking page has no head or
    // body tag, so the page builder leaves it as it is.
    std::string verdict(const std::string& page, const std::string& language) {
        const std::string name = "layout-check-" + std::to_string(++checks) + ".html";
        writeFile(daemon.httpDir + "/" + name,
                  "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<iframe id=\"page\" src=\"" + page +
                      "\" style=\"width:" + std::to_string(kPhoneWidth) +
                      "px;height:4000px;border:0\"></iframe>\n<pre id=\"result\">no "
                      "verdict</pre>\n<script>" +
                      kChecker + "</script>\n");
        const std::string dom =
            browse("/" + name, {"--accept-lang=" + language, "--window-size=1280,4200",
                                "--virtual-time-budget=10000", "--dump-dom"});
        const size_t start = dom.find("<pre id=\"result\">");
        const size_t end = dom.find("</pre>", start);
        if (start == std::string::npos || end == std::string::npos)
            return "no result in: " + dom.substr(0, 2000);
        return dom.substr(start + 17, end - start - 17);
    }

    std::string chromium;
    DaemonHarness daemon;
    int checks = 0;
};

TEST_F(Layout, NothingOverflowsAPhoneOutsideScrollingTables) {
    const char* const pages[] = {"/index.html",           "/status.html",
                                 "/config.html",          "/about.html",
                                 "/support.html",         "/config/index.html",
                                 "/config/general.html",  "/config/directories.html",
                                 "/config/writers.html",  "/config/tools.html",
                                 "/config/password.html", "/jobs/"};
    for (const char* language : {"en", "de"})
        for (const char* page : pages) {
            SCOPED_TRACE(std::string(language) + " " + page);
            const std::string seen = verdict(page, language);
            EXPECT_EQ(seen, "width " + std::to_string(kPhoneWidth) + " overflow: none");
        }

    const std::string artifacts = DRAVNEL_BIN_DIR "/../test-artifacts";
    std::filesystem::create_directories(artifacts);
    for (const char* page : {"status", "config/general", "jobs/index"}) {
        std::string name = page;
        std::replace(name.begin(), name.end(), '/', '-');
        const std::string shot = artifacts + "/" + name + "-412-de.png";
        unlink(shot.c_str());
        browse(std::string("/") + page + ".html",
               {"--accept-lang=de", "--window-size=412,1600", "--screenshot=" + shot});
        EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
    }
}

}  // namespace
