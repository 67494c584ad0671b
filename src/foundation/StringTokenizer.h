// Splits a C text at any of a set of delimiter characters.
#pragma once

#include <string>
#include <vector>

class StringTokenizer {
public:
    // The words of a line separated by blanks, tabs and line ends; never an
    // empty word.
    static std::vector<std::string> words(const char* line);

    StringTokenizer(const char* text, const char* delimiters);
    ~StringTokenizer();
    StringTokenizer(const StringTokenizer&) = delete;
    StringTokenizer& operator=(const StringTokenizer&) = delete;

    // Next token; a non-empty `delimiters` replaces the set in force. The
    // pointer stays valid as long as the tokenizer. Throws a heap
    // NoSuchElementException when no token is left.
    const char* nextToken(const char* delimiters = "");
    bool hasMoreTokens() const;

private:
    char* scanText;
    char* resultText;
    char* delimiterSet;
    int position = 0;
};
