// The embedded web server: answers one HTTP request on a connection from
// the web document directory (httpDir), with plain files, redirects,
// pages built from templates (markers, variables, fragments, translation
// by the browser's languages), the status and about pages, /status.json
// and the scripts of the cgi-bin directory. An HTTP/1.0 request is answered
// and the connection closed; an HTTP/1.1 request for a file or page may keep
// it for the next requests, each answer carrying its Content-Length.
//
// Paths: a request path holding ".." or not starting with "/" is refused,
// a Host names a subdirectory of httpDir only when it holds no "/" and no
// "..", and nothing is decoded, so no request reaches a file outside httpDir
// (or the cgi-bin directory for scripts).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

class AcceptLanguage;
class Config;
class HTTPRequest;
class PrintWriter;
class RequestTokenizer;
class Socket;

class HTTPServer {
public:
    // The base of the script directory: $CGIDIR, or this.
    static constexpr const char* kScriptBase = "/var/Dravnel/http";
    // How long a script may stay silent.
    static constexpr int kScriptSilence = 60;
    // Keys translated per page, names per directory listing.
    static constexpr int kMaxKeys = 1000;
    static constexpr int kMaxListed = 400;

    // Requests a kept connection takes in all, and the seconds it waits
    // for each next one.
    static constexpr int kKeepAliveRequests = 100;
    static constexpr int kKeepAliveSeconds = 5;

    // Answers the request whose method word `tokenizer` has just read, and
    // the next ones on the connection while the answers keep it (HTTP/1.1
    // requests for files and pages, within the bounds above). Parsing
    // failures throw (the caller logs them; no answer is sent to that one).
    static void run(Socket& socket, RequestTokenizer& tokenizer, const std::string& method);
    // Other bounds for kept connections, for tests.
    static void setKeepAliveLimits(int requests, std::chrono::milliseconds idle);
    // Largest editor form body accepted.
    static constexpr int kMaxFormBytes = 1 << 20;

    // Maps the request path onto the document directory and sends the
    // answer. Throws when a file cannot be read. `editor` is the
    // configuration whose editor values and messages the editor markers
    // show (a POST's private copy); without one, the published one.
    static void serve(Socket& socket, HTTPRequest& request, PrintWriter& writer, bool accepted,
                      bool supportPage, const Config* editor = nullptr);

    // The page text for template `filePath` (request path request.uri).
    static std::string buildPage(Socket& socket, HTTPRequest& request, const std::string& docRoot,
                                 const std::string& filePath, int refreshInterval, bool accepted,
                                 bool supportPage, const Config* editor = nullptr);
    // Replaces every occurrence of `pattern`; replacements are not searched again.
    static void replace(std::string& text, const std::string& pattern,
                        const std::string& replacement);

    // The best language variant of a file; sets languages.translationTime.
    static std::string loadLocalized(AcceptLanguage& languages, const std::string& path);
    // The language whose client messages exist in httpDir; remembered in
    // `languages`.
    static std::string chooseLanguage(AcceptLanguage& languages, const Config& config);
    // Replaces the <i18n> keys by the message files of httpDir.
    static void translate(AcceptLanguage& languages, std::string& text, const Config& config);
    // Replaces text[start, end) by its value in `table` when the table has it.
    static bool lookupTranslation(std::string& text, size_t start, size_t end,
                                  const std::string& table);
    // The listing of directory `dir` for request path `path`, or nothing when
    // it cannot be opened.
    static bool directoryListing(const std::string& path, const std::string& dir,
                                 std::string& listing);
    // The whole file; throws Exception "Cannot open " and the path.
    static std::string readFile(const std::string& path);

    // The status page counter.
    static long statusPageCount();

private:
    // Answers one request; true when the answer kept the connection.
    static bool answerOne(Socket& socket, RequestTokenizer& tokenizer, const std::string& method,
                          int requestsLeft);
    // A configuration editor form: applied to a private copy of the
    // configuration, saved and published when the password is right, and
    // answered with the page of its path.
    static void runEditorPost(Socket& socket, HTTPRequest& request, PrintWriter& writer);
    static void runScript(Socket& socket, HTTPRequest& request, PrintWriter& writer);
    static void applyStartPageRules(std::string& path, const std::string& httpDir);
};
