// Page building: the template steps, the fragments and boxes, the
// variables, the directory listing and the language machinery.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "foundation/Directory.h"
#include "foundation/Exception.h"
#include "foundation/Html.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "foundation/StringBuffer.h"
#include "foundation/UniqueFd.h"
#include "foundation/Version.h"
#include "protocol/Connection.h"
#include "protocol/LiveSessions.h"
#include "protocol/TimeText.h"
#include "web/AcceptLanguage.h"
#include "web/ClientArguments.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/MessageTable.h"
#include "web/ProductInfo.h"
#include "web/Status.h"

namespace {

// Raised by buildPage for each /status.html before the number goes in, so the first page shows 1.
// Atomic, so that pages built at the same time get different numbers.
std::atomic<long> statusPages{0};

// Where `pattern` first occurs in `text` from `from` on, or npos: the C
// library's memmem, which for the short patterns of a page skips ahead by
// pairs of characters instead of stopping at every "<" as a plain search does.
size_t findIn(std::string_view text, std::string_view pattern, size_t from = 0) {
    if (from > text.size())
        return std::string::npos;
    if (pattern.empty())
        return from;
    const void* at = memmem(text.data() + from, text.size() - from, pattern.data(), pattern.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data()) : std::string::npos;
}

bool contains(const std::string& text, const char* part) {
    return findIn(text, part) != std::string::npos;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

time_t modificationTime(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mtime : 0;
}

std::string withSlash(std::string dir) {
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir + "/";
}

// The box naming the recorded configuration error; empty without one.
std::string configurationBox(const Config& config, const std::string& path) {
    std::string text, help;
    {
        std::lock_guard<std::mutex> guard(config.errorLock);
        text = config.errorText.str();
        help = config.errorHelp.str();
    }
    if (text.empty())
        return "";
    const bool error = config.errorLevel.load() > 99;
    std::string solve;
    if (!path.starts_with("/config/error")) {
        const std::string target =
            help.starts_with("/") || help.starts_with("http://") ? help : "/config/error/help.html";
        solve = "&nbsp;&nbsp;<a href=\"" + Html::escape(target) + "\"><i18n>Solve</i18n>...</a>";
    }
    return std::string("<table bgcolor=") + (error ? "\"#FF8080\"" : "\"#FFFF80\"") +
           " cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration " +
           (error ? "Error" : "Warning") + "</b></td></tr>\n<tr><td>" + Html::escape(text) + solve +
           "</td></tr>\n</table>\n<br>\n";
}

std::string outdatedBox(const std::string& filePath) {
    const std::string name = filePath.substr(filePath.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    return "<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n<tr><td><b>"
           "<i18n>Translation outdated</i18n>. <i18n>Compare with the</i18n> <a href=\"" +
           Html::urlPart(name.substr(0, dot) + "_en" + name.substr(dot)) +
           "\"><i18n>original</i18n></a></td></tr>\n</table>\n<br>\n";
}

std::string twoDigits(int n) {
    char text[16];
    snprintf(text, sizeof text, "%02d", n);
    return text;
}

}  // namespace

long HTTPServer::statusPageCount() {
    return statusPages.load();
}

void HTTPServer::replace(std::string& text, const std::string& pattern,
                         const std::string& replacement) {
    if (pattern.empty())
        return;
    Log& log = Log::instance();
    size_t at = 0;
    for (;;) {
        log.debug("HTTPServer::replace", "%zu", text.size());
        at = findIn(text, pattern, at);
        if (at == std::string::npos)
            return;
        text.replace(at, pattern.size(), replacement);
        at += replacement.size();
    }
}

std::string HTTPServer::readFile(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. A directory can be
    // opened for reading, so it has to be refused by its mode.
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (!file.valid() || fstat(file.get(), &status) != 0 || S_ISDIR(status.st_mode))
        throw new Exception(String::tmp.append("Cannot open ")->append(path));
    // Read to its end, which for a plain file usually takes one read of
    // its size and one that finds nothing more.
    std::string text;
    size_t length = 0;
    for (;;) {
        // For a file of 10000 bytes the buffer is 10001 bytes, the first read fills 10000, and it
        // grows to 14096 for the read that returns 0. A file that reports size 0 but has content
        // is still read, in steps.
        text.resize(std::max<size_t>(length + 4096, static_cast<size_t>(status.st_size) + 1));
        ssize_t n;
        do {
            n = read(file.get(), text.data() + length, text.size() - length);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
    }
    text.resize(length);
    return text;
}

// Tries the languages in list order and returns the first file found: "index.html" with the suffix
// "de" means "index_de.html". It also sets translationTime to the time of the chosen file, so each
// call overwrites the value of the one before. If no file fits, readFile throws.
std::string HTTPServer::loadLocalized(AcceptLanguage& languages, const std::string& given) {
    std::string path = given;
    // The language suffix is looked for in the file name only.
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    // Without a dot in the file name the suffix goes at the end, so "head" becomes "head_de"; a
    // dot in a directory name does not count.
    if (dot == std::string::npos || dot < nameStart)
        dot = path.size();
    if (dot >= nameStart + 3 && path[dot - 3] == '_') {
        // An English name without a file falls back to the plain one, "index_en.html" to
        // "index.html", so the link made by outdatedBox also works where the English page has no
        // suffix.
        const size_t en = path.find("_en.");
        if (!exists(path) && en != std::string::npos && en > 0)
            path.erase(en, 3);
        languages.translationTime = modificationTime(path);
        return readFile(path);
    }
    for (int i = 0; i < languages.count; ++i) {
        const AcceptLanguage::Entry& entry = languages.entries[i];
        const std::string candidate = path.substr(0, dot) + "_" + entry.suffix() + path.substr(dot);
        if (exists(candidate)) {
            languages.translationTime = modificationTime(candidate);
            return readFile(candidate);
        }
        // A file without a suffix counts as English. It is taken when plain "en" has its turn,
        // before languages further down: with "en, de" and the files index.html and index_de.html,
        // index.html is returned.
        if (entry.language == "en" && !entry.hasCountry() && exists(path)) {
            languages.translationTime = modificationTime(path);
            return readFile(path);
        }
    }
    languages.translationTime = modificationTime(path);
    return readFile(path);
}

std::string HTTPServer::chooseLanguage(AcceptLanguage& languages, const Config& config) {
    if (!languages.chosenLanguage.empty())
        return languages.chosenLanguage;
    const std::string httpDir = config.active().httpDir().str();
    for (int i = 0; i < languages.count; ++i) {
        const AcceptLanguage::Entry& entry = languages.entries[i];
        if (exists(httpDir + "/Skivara/i18n/Messages_" + entry.suffix() + ".properties")) {
            languages.chosenLanguage = entry.language;
            languages.chosenCountry = entry.hasCountry() ? entry.country : "";
            break;
        }
    }
    return languages.chosenLanguage;
}

bool HTTPServer::lookupTranslation(std::string& text, size_t start, size_t end,
                                   const std::string& table) {
    const std::optional<std::string> value =
        MessageTable::findInText(table, text.substr(start, end - start));
    if (!value)
        return false;
    text.replace(start, end - start, *value);
    return true;
}

namespace {

// The page while it is translated: `done`, which no later step changes,
// then `front`, a short piece still being worked on, then `back`, the rest
// of the template as it came. Each step works where the page's markers are
// and moves what lies before into `done`, so the page is copied once.
class PageInTranslation {
public:
    explicit PageInTranslation(const std::string& page) : back(page) { done.reserve(page.size()); }

    size_t size() const { return front.size() + back.size(); }

    // Where `pattern` occurs from `from` on, as std::string::find would
    // give it for front followed by back.
    size_t find(std::string_view pattern, size_t from) const {
        if (from < front.size()) {
            const size_t inFront = findIn(front, pattern, from);
            if (inFront != std::string::npos)
                return inFront;
            // Across the seam between front and back.
            const size_t first = std::max(
                from, front.size() >= pattern.size() ? front.size() - pattern.size() + 1 : 0);
            for (size_t at = first; at < front.size(); ++at)
                if (matches(pattern, at))
                    return at;
        }
        const size_t backFrom = from > front.size() ? from - front.size() : 0;
        const size_t inBack = findIn(back, pattern, backFrom);
        return inBack == std::string::npos ? std::string::npos : front.size() + inBack;
    }

    // The length of the finished text; positions count from its end.
    size_t finished() const { return done.size(); }

    // Makes the page's position `at` the first one worked on: finishes the
    // text before it, or takes finished text back.
    void moveStartTo(size_t at) {
        if (at >= done.size()) {
            finish(at - done.size());
            return;
        }
        front.insert(0, done, at, done.size() - at);
        done.resize(at);
    }

    // Moves the first `count` characters into the finished text.
    void finish(size_t count) {
        const size_t fromFront = std::min(count, front.size());
        done.append(front, 0, fromFront);
        front.erase(0, fromFront);
        const size_t fromBack = std::min(count - fromFront, back.size());
        done.append(back.substr(0, fromBack));
        back.remove_prefix(fromBack);
    }

    void erase(size_t at, size_t count) {
        takeIntoFront(at + count);
        front.erase(at, count);
    }

    // Valid until the next change.
    std::string_view text(size_t at, size_t count) {
        takeIntoFront(at + count);
        return std::string_view(front).substr(at, count);
    }

    void replace(size_t at, size_t count, const std::string& value) {
        takeIntoFront(at + count);
        front.replace(at, count, value);
    }

    // The whole page; the object is done with.
    std::string take() {
        done += front;
        done.append(back);
        return std::move(done);
    }

private:
    bool matches(std::string_view pattern, size_t at) const {
        for (size_t i = 0; i < pattern.size(); ++i) {
            const size_t p = at + i;
            if (p >= size())
                return false;
            const char c = p < front.size() ? front[p] : back[p - front.size()];
            if (c != pattern[i])
                return false;
        }
        return true;
    }

    // Makes front hold the first `end` characters.
    void takeIntoFront(size_t end) {
        if (end <= front.size())
            return;
        const size_t count = std::min(end - front.size(), back.size());
        front.append(back.substr(0, count));
        back.remove_prefix(count);
    }

    std::string done;
    std::string front;
    std::string_view back;
};

}  // namespace

void HTTPServer::translate(AcceptLanguage& languages, std::string& text, const Config& config) {
    const std::string httpDir = config.active().httpDir().str();
    std::vector<std::shared_ptr<const MessageTable>> tables;
    for (int i = 0; i < languages.count; ++i) {
        const std::string name = "messages_" + languages.entries[i].suffix();
        if (auto table = MessageTable::load(httpDir + "/" + name))
            tables.push_back(std::move(table));
        if (name == "messages_en")
            break;
    }
    if (auto table = MessageTable::load(httpDir + "/messages"))
        tables.push_back(std::move(table));
    if (findIn(text, "<i18n>") == std::string::npos)
        return;
    constexpr std::string_view kOpen = "<i18n>", kClose = "</i18n>";
    // Before the key just done there is no marker left, except one that
    // removing its tags may have joined together; so each search starts a
    // marker's length before the key instead of at the top of the page.
    // What lies before that is finished, and taken back in the rare case
    // that markers joining one after the other lead the search further back.
    PageInTranslation page(text);
    size_t searchFrom = 0;
    for (int round = 0; round < kMaxKeys; ++round) {
        page.moveStartTo(searchFrom);
        size_t start = page.find(kOpen, 0);
        if (start == std::string::npos)
            break;
        const size_t startOnPage = page.finished() + start;
        searchFrom = startOnPage >= kOpen.size() ? startOnPage - kOpen.size() : 0;
        page.moveStartTo(searchFrom);
        start = startOnPage - searchFrom;
        page.erase(start, kOpen.size());
        const size_t end = page.find(kClose, start);
        if (end == std::string::npos)
            break;
        page.erase(end, kClose.size());
        const std::string_view key = page.text(start, end - start);
        const bool overLines = key.find('\n') != std::string_view::npos;
        for (const auto& table : tables) {
            if (!overLines) {
                if (const std::string* value = table->find(key)) {
                    page.replace(start, end - start, *value);
                    break;
                }
            } else if (std::optional<std::string> value = table->findAny(key)) {
                page.replace(start, end - start, *value);
                break;
            }
        }
    }
    text = page.take();
}

bool HTTPServer::directoryListing(const std::string& path, const std::string& dir,
                                  std::string& listing) {
    Directory directory(dir);
    if (!directory.isOpen())
        return false;
    std::vector<std::string> names;
    while (names.size() < static_cast<size_t>(kMaxListed)) {
        const std::optional<std::string> entry = directory.nextEntry();
        if (!entry)
            break;
        const std::string& name = *entry;
        if (name == "." || name == "toc.html")
            continue;
        auto at = names.begin();
        while (at != names.end() && strcasecmp(at->c_str(), name.c_str()) <= 0)
            ++at;
        names.insert(at, name);
    }
    listing.reserve(65536);
    listing = "<h1>Directory " + Html::escape(path.substr(0, path.rfind('/') + 1)) +
              "</h1>\n<table>\n<tr><th><i18n>Name</i18n></th><th><i18n>Size</i18n></th>"
              "<th><i18n>Date</i18n></th></tr>\n";
    for (const std::string& name : names) {
        struct stat status;
        const bool known = stat((dir + "/" + name).c_str(), &status) == 0;
        // The link names the file as a URL part, so no name reads as a
        // scheme ("javascript:") or cuts the link at "#" or "?".
        const std::string slash = known && S_ISDIR(status.st_mode) ? "/" : "";
        listing += "<tr><td><a href=\"" + Html::urlPart(name) + slash + "\">" + Html::escape(name) +
                   slash + "</a></td><td align=\"right\">" +
                   std::to_string(known ? static_cast<long long>(status.st_size) : 0LL) +
                   "</td><td align=\"right\">" + timetext::dateTime(known ? status.st_mtime : 0) +
                   "</td></tr>\n";
    }
    listing += "</table>\n";
    return true;
}

std::string HTTPServer::buildPage(Socket& socket, HTTPRequest& request, const std::string& docRoot,
                                  const std::string& filePath, int refreshInterval, bool accepted,
                                  bool supportPage, const Config* editor) {
    auto config = Config::current();
    AcceptLanguage& languages = request.languages;
    const std::string& path = request.uri;
    auto fragment = [&](const std::string& name) {
        return loadLocalized(languages, docRoot + "/" + name);
    };

    // 1. The template in the best language.
    const time_t modified = modificationTime(filePath);
    std::string page = loadLocalized(languages, filePath);
    const bool outdated = languages.translationTime < modified;

    // 2, 3, 4: the about page, the status page, the configuration listing.
    std::vector<std::pair<std::string, std::string>> tables;
    if (path == "/about.html")
        page = Status::instance().about(*config);
    if (path == "/status.html") {
        // A configuration that failed is tried again whenever someone looks.
        if (config->errorLevel.load() > 99)
            LiveSessions::reloadWhenIdle();
        replace(page, "@STATUSNO@", std::to_string(++statusPages));
        // The tables are made now and put in just before translation: the
        // steps between look for fragments and variables, which tables made
        // of escaped texts cannot hold, and need not search their rows.
        Status& status = Status::instance();
        // The recent jobs' cells share one colour, translated once here.
        std::string cellColour = Status::kCellColourKey;
        translate(languages, cellColour, *config);
        tables = {{"<!-- connects -->", status.connectsTable(*config)},
                  {"<!-- sessions -->", status.sessionsTable(*config, cellColour)},
                  {"<!-- statistics -->", status.statisticsTable()},
                  {"<!-- store -->", status.storeTable(*config)},
                  {"<!-- writers -->", status.writersTable(*config)},
                  {"<!-- openSessions -->", status.openSessionsTable(*config)}};
    }
    if (path == "/config.html")
        replace(page, "<!-- config -->", config->describeHtml());

    // 5. The editor pages.
    if (path.starts_with("/config/") || supportPage) {
        if (contains(page, "<!-- firstErrorHelp -->")) {
            std::string help;
            {
                std::lock_guard<std::mutex> guard(config->errorLock);
                help = config->errorHelp.str();
            }
            replace(help, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
            replace(help, "]", "\n</tr></td></table>\n");
            if (!help.empty())
                replace(page, "<!-- firstErrorHelp -->", help);
        }
        if (contains(page, "<!-- menu -->")) {
            const std::string menu = fragment("config/menu");
            if (!menu.empty())
                replace(page, "<!-- menu -->", menu);
        }
        if (accepted && contains(page, "<!-- log -->")) {
            std::unique_ptr<String> recent(Log::instance().takeRecent());
            replace(page, "<!-- log -->", recent ? Html::escape(recent->str()) : "");
        }
        if (contains(page, "<!-- writeBox -->")) {
            const std::string box = fragment("config/writeBox");
            if (!box.empty())
                replace(page, "<!-- writeBox -->", box);
        }
        ConfigEditor::applyMarkers(editor ? *editor : *config, page);
    }

    // 6. The directory listing.
    if (contains(page, "<!-- directory -->")) {
        std::string listing;
        File file(filePath.c_str());
        if (directoryListing(path, file.getParent().str(), listing))
            replace(page, "<!-- directory -->", listing);
    }

    // 7, 8: the head fragment, the refresh line, the style sheet.
    if (contains(page, "<head>")) {
        const std::string head = fragment("head");
        if (!head.empty())
            replace(page, "<head>", head);
        if (refreshInterval > 0) {
            const std::string n = std::to_string(refreshInterval);
            replace(page, "<head>",
                    "<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                        "; url=http://@SERVER@:@PORT@/status.html?interval=" + n + "\">");
        }
    }
    replace(page, "href=\"/default.css\"", "href=\"" + config->active().CSSFile().str() + "\"");

    // 9. Header with the configuration and outdated boxes, footer.
    if (contains(page, "<body>")) {
        std::string header = fragment("header");
        if (!header.empty()) {
            header += configurationBox(*config, path);
            if (outdated)
                header += outdatedBox(filePath);
            replace(page, "<body>", header);
        }
        const std::string footer = fragment("footer");
        if (!footer.empty())
            replace(page, "</body>", footer);
    }

    // 10. Variables.
    replace(page, "@AUTHOR@", product::kAuthor);
    replace(page, "@AUTHORHOME@", product::kAuthorHome);
    if (contains(page, "@CONFIGDIR@"))
        replace(page, "@CONFIGDIR@/", withSlash(config->configDir.str()));
    if (contains(page, "@HTTPDIR@"))
        replace(page, "@HTTPDIR@/", withSlash(config->active().httpDir().str()));
    const std::string logo = config->active().logoURL().str();
    if (!logo.empty())
        replace(page, "<!-- logo -->", "<img align=\"right\" src=\"" + logo + "\" alt=\"Logo\">");
    if (contains(page, "@LANGUAGE@")) {
        replace(page, "@LANGUAGE@", chooseLanguage(languages, *config));
        replace(page, "@COUNTRY@", languages.chosenCountry);
    }
    if (contains(page, "@LOCALES@")) {
        std::string locales;
        for (int i = 0; i < languages.count; ++i)
            locales += (i ? ", " : "") + languages.entries[i].suffix();
        replace(page, "@LOCALES@", locales);
    }
    // The host comes from the request and goes into URLs and attributes
    // (the refresh line, the client's start files).
    if (!request.host.empty())
        replace(page, "@SERVER@", Html::urlPart(request.host));
    replace(page, "@PORT@", std::to_string(config->active().portNo()));
    replace(page, "@PRODUCT@", version::kName);
    replace(page, "@PROJECTHOME@", product::kProjectHome);
    replace(page, "@StringBufferExisting@", std::to_string(StringBuffer::aliveCount.load()));
    replace(page, "@StringBufferNo@", std::to_string(StringBuffer::madeCount.load()));
    replace(page, "@VERSION@", version::kNumber);

    for (const auto& [marker, table] : tables)
        replace(page, marker, table);

    // 11. Translation.
    if (contains(page, "<i18n>"))
        translate(languages, page, *config);

    // 12. Date and time.
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (contains(page, "<dd/>")) {
        replace(page, "<yyyy/>", std::to_string(local.tm_year + 1900));
        replace(page, "<mm/>", twoDigits(local.tm_mon + 1));
        replace(page, "<dd/>", twoDigits(local.tm_mday));
    }
    if (contains(page, "<time/>"))
        replace(page, "<time/>",
                twoDigits(local.tm_hour) + ":" + twoDigits(local.tm_min) + ":" +
                    twoDigits(local.tm_sec));

    // 13. The one character the older pages hold in Latin-1.
    if (contains(page, "utf-8"))
        replace(page, "\xF6", "\xC3\xB6");

    // 14. Web start arguments.
    if (filePath.ends_with(".jnlp")) {
        const std::string inserted =
            ClientArguments::instance().insertInto(socket.getPeerName().str(), page);
        if (!inserted.empty())
            Log::instance().logf(1, "Insert args: %s", inserted.c_str());
    }
    return page;
}
