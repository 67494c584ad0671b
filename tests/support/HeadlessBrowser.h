// Runs Debian's chromium headless on one address, with a profile of its own
// that is thrown away afterwards, for tests that look at pages as a browser
// shows them.
#pragma once

#include <string>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// The chromium program on PATH, or "" when it is not installed.
std::string chromiumProgram();

// Loads `url` in `chromium` with `extra` options (--dump-dom, --screenshot,
// --accept-lang=...); gives up after 60 s. Runs without the sandbox as root,
// where chromium refuses to start with it.
RunResult runHeadless(const std::string& chromium, const std::string& url,
                      const std::vector<std::string>& extra);

}  // namespace testsupport
