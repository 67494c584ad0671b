/*
 * Controls a headless browser by sending JSON commands over HTTP to a chromedriver process. The
 * constructor starts the driver on a free port, polls until it is ready and opens a session, whose
 * id becomes part of the path of later commands. Those pass through call, which turns error
 * answers into exceptions, and exchange, which opens a new connection for each request. On
 * destruction the session ends before the driver does, since the driver has to be alive to close
 * it.
 */
#include "WebDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "DaemonHarness.h"
#include "HeadlessBrowser.h"

namespace testsupport {

namespace {

// One HTTP/1.1 exchange with the driver (which wants its own address with
// the port as Host); the body of the answer, "" when there is none.
std::string exchange(int port, const std::string& method, const std::string& path,
                     const std::string& body, std::chrono::milliseconds timeout) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    size_t bodyStart = std::string::npos;
    // While this is npos no length is known, and reading goes on until the driver closes or stays
    // silent for the timeout.
    size_t length = std::string::npos;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = method + " " + path +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\nContent-Type: "
                                    "application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            pollfd p{fd, POLLIN, 0};
            char block[65536];
            ssize_t n;
            // The driver may keep the connection: the answer ends by its length.
            while ((length == std::string::npos || answer.size() < bodyStart + length) &&
                   poll(&p, 1, static_cast<int>(timeout.count())) > 0 &&
                   (n = read(fd, block, sizeof block)) > 0) {
                answer.append(block, static_cast<size_t>(n));
                // The blank line may be split between two blocks, so the search covers the whole
                // answer so far. If it is found at 116, the body starts at 120, and a length of 50
                // ends the loop at 170 bytes.
                if (bodyStart == std::string::npos &&
                    (bodyStart = answer.find("\r\n\r\n")) != std::string::npos) {
                    bodyStart += 4;
                    std::string head = answer.substr(0, bodyStart);
                    // Header names may come in any case. Only the copy in head is lowered; the
                    // body keeps its letters.
                    for (char& c : head)
                        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                    const size_t at = head.find("content-length:");
                    // The name with its colon is 15 characters long; stoul skips the blank after
                    // it and stops at the line end.
                    if (at != std::string::npos)
                        length = std::stoul(head.substr(at + 15));
                }
            }
        }
    }
    close(fd);
    return bodyStart == std::string::npos ? "" : answer.substr(bodyStart);
}

// Characters outside the alphabet, such as padding and line breaks, are skipped, and fewer than
// eight bits left at the end are dropped.
std::string base64Decode(const std::string& text) {
    std::string out;
    int value = 0, bits = 0;
    for (char c : text) {
        int digit;
        if (c >= 'A' && c <= 'Z')
            digit = c - 'A';
        else if (c >= 'a' && c <= 'z')
            digit = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            digit = c - '0' + 52;
        else if (c == '+')
            digit = 62;
        else if (c == '/')
            digit = 63;
        else
            continue;
        // Each digit adds six bits, and a byte leaves as soon as eight are waiting. For "TW" the
        // digits are 19 and 22, so value is 1238 with 12 bits; shifted right by 4 it gives 77, the
        // letter M, and 4 bits wait for the next digit.
        value = (value << 6) | digit;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// The member under which the driver's answer holds an element's reference; find reads it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

std::string WebDriver::driverProgram() {
    return findProgram("chromedriver");
}

WebDriver::WebDriver(int width, int height, const std::string& language) {
    const std::string program = driverProgram();
    if (program.empty())
        throw std::runtime_error("chromedriver is not installed");
    port = freePort();
    SpawnSetup setup;
    // Bounded: a test that dies leaves no driver running for long.
    setup.argv = {findProgram("timeout"), "600", program, "--port=" + std::to_string(port)};
    // The driver and the browser it starts get the throwaway profile as their home, so the user's
    // own settings neither matter nor change.
    setup.env = {{"HOME", profile.path()}};
    driver = spawnProgram(setup);
    bool ready = false;
    // The pauses add up to ten seconds at most. Until the driver listens, exchange returns "",
    // which parses to a discarded value rather than an exception, so the loop simply tries again.
    for (int i = 0; i < 200 && !ready; ++i) {
        const nlohmann::json status = nlohmann::json::parse(
            exchange(port, "GET", "/status", "", std::chrono::seconds(5)), nullptr, false);
        ready = status.is_object() && status["value"].value("ready", false);
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        // A constructor that throws gets no destructor call, so each failure from here on has to
        // stop the driver itself.
        stopDriver();
        throw std::runtime_error("chromedriver did not start");
    }
    nlohmann::json args = {"--headless",
                           "--disable-gpu",
                           "--no-first-run",
                           "--disable-background-networking",
                           "--disable-component-update",
                           "--disable-sync",
                           "--hide-scrollbars",
                           "--user-data-dir=" + profile.path() + "/browser",
                           "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                           "--lang=" + language,
                           "--accept-lang=" + language};
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:chromeOptions",
             {{"binary", chromiumProgram()},
              {"args", args},
              {"prefs", {{"intl.accept_languages", language}}}}}}}}}};
    nlohmann::json answer;
    try {
        answer = call("POST", "/session", capabilities);
    } catch (...) {
        stopDriver();
        throw;
    }
    session = answer.value("sessionId", "");
    if (session.empty()) {
        stopDriver();
        throw std::runtime_error("no browser session: " + answer.dump());
    }
}

WebDriver::~WebDriver() {
    // This uses exchange instead of call, so an error answer is ignored rather than thrown from
    // the destructor.
    if (!session.empty())
        exchange(port, "DELETE", "/session/" + session, "", std::chrono::seconds(30));
    stopDriver();
}

void WebDriver::stopDriver() {
    if (driver > 0) {
        // The pid belongs to timeout, which passes SIGTERM on to chromedriver. waitpid then reaps
        // it, and -1 makes a second call do nothing.
        kill(driver, SIGTERM);
        int status;
        waitpid(driver, &status, 0);
        driver = -1;
    }
}

nlohmann::json WebDriver::call(const std::string& method, const std::string& path,
                               const nlohmann::json& body) {
    // The WebDriver protocol expects a JSON object with every POST, so a command without
    // parameters sends "{}"; other methods send an empty body.
    const std::string text = body.is_null() ? (method == "POST" ? "{}" : "") : body.dump();
    const nlohmann::json answer = nlohmann::json::parse(
        exchange(port, method, path, text, std::chrono::seconds(60)), nullptr, false);
    if (!answer.is_object())
        throw std::runtime_error("no answer from chromedriver to " + path);
    const nlohmann::json& value = answer["value"];
    // The driver reports failures inside value. The exception carries its message, or the whole
    // value when there is none.
    if (value.is_object() && value.contains("error"))
        throw std::runtime_error(path + ": " + value.value("message", value.dump()));
    return value;
}

void WebDriver::navigate(const std::string& url) {
    call("POST", "/session/" + session + "/url", {{"url", url}});
}

std::string WebDriver::find(const std::string& css) {
    // A selector that matches nothing is an error answer, so call throws and the caller does not
    // get "".
    const nlohmann::json element = call("POST", "/session/" + session + "/element",
                                        {{"using", "css selector"}, {"value", css}});
    return element.value(kElementKey, "");
}

void WebDriver::sendKeys(const std::string& element, const std::string& text) {
    call("POST", "/session/" + session + "/element/" + element + "/value", {{"text", text}});
}

void WebDriver::click(const std::string& element) {
    call("POST", "/session/" + session + "/element/" + element + "/click");
}

void WebDriver::clear(const std::string& element) {
    call("POST", "/session/" + session + "/element/" + element + "/clear");
}

nlohmann::json WebDriver::execute(const std::string& script) {
    // The script runs as the body of a function, so it needs a return statement to give back a
    // value; without one the result is null.
    return call("POST", "/session/" + session + "/execute/sync",
                {{"script", script}, {"args", nlohmann::json::array()}});
}

bool WebDriver::waitFor(const std::string& script, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only the JSON value true counts: a script that returns 1 or a non-empty string keeps the
        // loop waiting. With a timeout of 0 the script is not run at all.
        if (execute(script) == true)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void WebDriver::setWindowSize(int width, int height) {
    call("POST", "/session/" + session + "/window/rect", {{"width", width}, {"height", height}});
}

void WebDriver::screenshot(const std::string& path) {
    // The driver answers with the image as base64 text, which is decoded into the bytes of a PNG
    // file.
    writeFile(path, base64Decode(call("GET", "/session/" + session + "/screenshot")));
}

}  // namespace testsupport
