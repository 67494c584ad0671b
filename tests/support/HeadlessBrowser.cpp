/*
 * Runs Chromium once without a display on a URL and returns its status and output, using a
 * temporary profile and a time limit.
 */
#include "HeadlessBrowser.h"

#include <unistd.h>

namespace testsupport {

// Empty when the program is not found.
std::string chromiumProgram() {
    return findProgram("chromium");
}

RunResult runHeadless(const std::string& chromium, const std::string& url,
                      const std::vector<std::string>& extra) {
    TempDir profile;
    // timeout ends a hanging browser after 60 seconds and then returns status 124.
    std::vector<std::string> argv = {findProgram("timeout"),
                                     "60",
                                     chromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.path()};
    // Chromium refuses to start as root with its sandbox enabled.
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return runProgram(argv, "", {{"HOME", profile.path()}});
}

}  // namespace testsupport
