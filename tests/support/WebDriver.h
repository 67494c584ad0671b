// A small WebDriver client for tests that drive a page in a real browser:
// Debian's chromedriver on a loopback port, running headless chromium with
// a profile of its own. The W3C protocol is plain HTTP with JSON bodies, so
// this is a few requests: a session, navigation, elements found by CSS
// selector, typed keys (a file path typed into an input of type file
// chooses that file), clicks, scripts and screenshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "TestSupport.h"

namespace testsupport {

class WebDriver {
public:
    // The chromedriver program on PATH, or "" when it is not installed.
    static std::string driverProgram();

    // Starts chromedriver and a browser session with a window of
    // `width` x `height` and `language` as the preferred language. Throws
    // std::runtime_error when either cannot be had.
    WebDriver(int width, int height, const std::string& language = "en");
    // Ends the session and the driver (by its pid).
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    void navigate(const std::string& url);
    // The element's reference; throws when no element matches.
    std::string find(const std::string& css);
    void sendKeys(const std::string& element, const std::string& text);
    void click(const std::string& element);
    void clear(const std::string& element);
    // Runs `script` (a function body) in the page and returns its value.
    nlohmann::json execute(const std::string& script);
    // Polls `script` until it returns true or `timeout` passes.
    bool waitFor(const std::string& script,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void setWindowSize(int width, int height);
    // Writes a PNG of the window to `path`.
    void screenshot(const std::string& path);

private:
    // One request to the driver; the answer's "value".
    nlohmann::json call(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr);

    // Ends the driver's process (and so its browser), once.
    void stopDriver();

    TempDir profile;
    int port = -1;
    pid_t driver = -1;
    std::string session;
};

}  // namespace testsupport
