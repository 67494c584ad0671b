/*
 * Reads a request word by word from a RequestTokenizer into plain fields. Both constructors lead
 * to parseAfterMethod, which takes the request line and passes on to parseHeaders; a method other
 * than GET, HEAD or POST stops before that and leaves the other fields at their defaults.
 * Malformed input and exceeded bounds are thrown as Exception pointers, so a caller gets no
 * half-read object from them. The date helpers turn If-Modified-Since into seconds without using
 * the time zone of the process.
 */
#include "web/HTTPRequest.h"

#include <strings.h>

#include <cstdlib>

#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "foundation/SocketReader.h"
#include "web/RequestTokenizer.h"

std::atomic<long> HTTPRequest::headerTimeMs{kHeaderTime.count()};

namespace {

// Days from 1970-01-01 to the date, in the Gregorian calendar.
long long daysFromCivil(long long year, int month, int day) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // belong to the year before.
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yearOfEra = year - era * 400;
    // Days since 1 March: April gives (153 * 1 + 2) / 5 = 31 and May (153 * 2 + 2) / 5 = 61, plus
    // the day less one.
    const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days. For 1970-01-01 the year is 1969, era 4, year of era 369, day of
    // year 306 and day of era 135080; 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

int monthNumber(const std::string& name) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov"};
    for (int i = 0; i < 11; ++i)
        if (name == kMonths[i])
            return i + 1;
    // "Dec" is not in the table; it and whatever else matches no entry give 12.
    return 12;
}

}  // namespace

void HTTPRequest::setHeaderTime(std::chrono::milliseconds time) {
    headerTimeMs = static_cast<long>(time.count());
}

bool HTTPRequest::isHttpMethod(const std::string& word) {
    return strcasecmp(word.c_str(), "GET") == 0 || strcasecmp(word.c_str(), "HEAD") == 0 ||
           strcasecmp(word.c_str(), "POST") == 0;
}

bool HTTPRequest::wantsKeepAlive() const {
    if (protocol != "HTTP/1.1")
        return false;
    for (const std::string& word : connection)
        if (strcasecmp(word.c_str(), "close") == 0)
            return false;
    return true;
}

HTTPRequest::HTTPRequest(SocketReader& reader) {
    RequestTokenizer tokenizer(reader);
    // This bound covers the wait for the method word; parseAfterMethod sets a new one for the
    // rest, so the two times add up.
    tokenizer.setDeadline(std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(headerTimeMs.load()));
    if (tokenizer.next() != RequestTokenizer::kWord)
        throw new Exception("method expected");
    method = tokenizer.getToken();
    if (isHttpMethod(method))
        parseAfterMethod(tokenizer);
}

HTTPRequest::HTTPRequest(RequestTokenizer& tokenizer, const std::string& method) : method(method) {
    if (isHttpMethod(method))
        parseAfterMethod(tokenizer);
}

void HTTPRequest::parseAfterMethod(RequestTokenizer& tokenizer) {
    tokenizer.setDeadline(std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(headerTimeMs.load()));
    if (tokenizer.next() != RequestTokenizer::kWord)
        throw new Exception("URI expected");
    uri = tokenizer.getToken();
    // The tokenizer gives ":" as a word of its own, so a target such as "a:80" comes as three
    // words and is joined again here. The first word not preceded by a ":" is the protocol.
    for (;;) {
        if (tokenizer.next() != RequestTokenizer::kWord)
            throw new Exception("protocol expected");
        if (tokenizer.getToken() != ":")
            break;
        if (tokenizer.next() != RequestTokenizer::kWord)
            throw new Exception("protocol expected");
        uri += ":" + tokenizer.getToken();
    }
    protocol = tokenizer.getToken();
    if (tokenizer.next() != RequestTokenizer::kEndOfLine)
        throw new Exception("EOL expected");
    parseHeaders(tokenizer);
}

void HTTPRequest::parseHeaders(RequestTokenizer& tokenizer) {
    Log& log = Log::instance();
    for (int lines = 0;; ++lines) {
        int type = tokenizer.next();
        if (type != RequestTokenizer::kWord)
            return;  // the empty line, or a peer that stopped sending
        // Tested after the empty line has had its chance to return, so exactly kMaxHeaderLines
        // headers pass and one more throws.
        if (lines >= kMaxHeaderLines)
            throw new Exception("too many header lines");
        const std::string name = tokenizer.getToken();
        if (tokenizer.next() != RequestTokenizer::kWord || tokenizer.getToken() != ":")
            throw new Exception(": expected");
        std::vector<std::string> words;
        std::string value;
        // Counts one byte for the colon and one for the gap before each word: "Host: ab" makes 4 +
        // 1 + 2 + 1 = 8.
        size_t bytes = name.size() + 1;
        for (;;) {
            type = tokenizer.next();
            if (type != RequestTokenizer::kWord)
                break;
            bytes += tokenizer.getToken().size() + 1;
            if (bytes > static_cast<size_t>(kMaxHeaderLineBytes))
                throw new Exception("header line too long");
            // Surplus words are dropped but still read and counted, so the next header starts at
            // the right place and the byte bound holds.
            if (static_cast<int>(words.size()) >= kMaxHeaderWords)
                continue;
            if (!value.empty())
                value += ' ';
            value += tokenizer.getToken();
            words.push_back(tokenizer.getToken());
        }
        if (strcasecmp(name.c_str(), "Host") == 0) {
            host = words.empty() ? "" : words[0];
        } else if (strcasecmp(name.c_str(), "Accept-Language") == 0) {
            for (const std::string& word : words)
                if (word != ",")
                    languages.offer(word);
        } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            contentLength = Integer::parseInt(value.c_str());
            char* end = nullptr;
            const long long bytes = strtoll(value.c_str(), &end, 10);
            // strtoll stops at the first character it cannot use, so only a value used up to its
            // terminator counts; an empty or negative one leaves -1. This "bytes" hides the byte
            // count of the line.
            contentBytes = !value.empty() && end && *end == '\0' && bytes >= 0 ? bytes : -1;
        } else if (strcasecmp(name.c_str(), "Cookie") == 0) {
            cookies = value;
        } else if (strcasecmp(name.c_str(), "X-CSRF-Token") == 0) {
            csrfToken = value;
        } else if (strcasecmp(name.c_str(), "If-Modified-Since") == 0) {
            ifModifiedSince = parseDate(words);
        } else if (strcasecmp(name.c_str(), "Connection") == 0) {
            // Repeated Connection lines add up, whereas a repeated Host or Cookie line replaces
            // the earlier value.
            connection.insert(connection.end(), words.begin(), words.end());
        }
        log.debug("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
        if (type == RequestTokenizer::kEndOfInput)
            return;
    }
}

time_t HTTPRequest::parseDate(const std::vector<std::string>& words) {
    size_t at = 0;
    // A three-letter first word is the weekday, skipped with its comma. "Thu , 01 Jan 1970 00 : 01
    // : 00 GMT" leaves 01 Jan 1970 00 01 00 GMT, of which the first six fields are read, giving
    // 60; the zone is not looked at.
    if (!words.empty() && words[0].size() == 3) {
        ++at;
        if (at < words.size() && words[at] == ",")
            ++at;
    }
    std::vector<std::string> fields;
    for (; at < words.size(); ++at)
        if (words[at] != ":")
            fields.push_back(words[at]);
    // Fields are read as they come: a field that is no number fails the
    // request, a line that ends early leaves the date unset.
    int value[6] = {};
    for (size_t i = 0; i < 6; ++i) {
        if (i >= fields.size())
            return 0;
        value[i] = i == 1 ? monthNumber(fields[i]) : Integer::parseInt(fields[i].c_str());
    }
    const int day = value[0], month = value[1], year = value[2];
    const int hour = value[3], minute = value[4], second = value[5];
    if (year <= 1969)
        return 0;
    return static_cast<time_t>(daysFromCivil(year, month, day) * 86400LL + hour * 3600LL +
                               minute * 60LL + second);
}
