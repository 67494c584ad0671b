/*
 * Splits text into tokens, either all at once on blanks, tabs and line ends with words(), or step
 * by step with nextToken(). The stepwise scan reads one private copy, which stays unchanged, and
 * ends tokens with NULs in a second one. hasMoreTokens() looks ahead without moving the position.
 */
#include "foundation/StringTokenizer.h"

#include <cstring>

#include "foundation/Exception.h"

std::vector<std::string> StringTokenizer::words(const char* line) {
    std::vector<std::string> result;
    const char* p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            ++p;
        // Trailing blanks leave p at start, so no empty word is added.
        if (p > start)
            result.emplace_back(start, p);
    }
    return result;
}

namespace {

char* copyText(const char* text) {
    if (!text)
        text = "";
    const size_t size = strlen(text) + 1;
    char* copy = new char[size];
    memcpy(copy, text, size);
    return copy;
}

}  // namespace

StringTokenizer::StringTokenizer(const char* text, const char* delimiters)
    : scanText(copyText(text)), resultText(copyText(text)), delimiterSet(copyText(delimiters)) {}

StringTokenizer::~StringTokenizer() {
    delete[] scanText;
    delete[] resultText;
    delete[] delimiterSet;
}

// Null or empty delimiters keep the current set. Returned pointers lead into resultText and end
// with the tokenizer.
const char* StringTokenizer::nextToken(const char* delimiters) {
    if (delimiters && *delimiters) {
        char* replacement = copyText(delimiters);
        delete[] delimiterSet;
        delimiterSet = replacement;
    }
    // The NUL test comes first because strchr also finds the terminator, and the scan would run
    // past the end.
    while (scanText[position] && strchr(delimiterSet, scanText[position]))
        ++position;
    if (!scanText[position])
        throw new NoSuchElementException();
    const int start = position;
    while (scanText[position] && !strchr(delimiterSet, scanText[position]))
        ++position;
    // The position stays on the delimiter; the next call skips it.
    resultText[position] = '\0';
    return resultText + start;
}

bool StringTokenizer::hasMoreTokens() const {
    int p = position;
    while (scanText[p] && strchr(delimiterSet, scanText[p]))
        ++p;
    return scanText[p] != '\0';
}
