/*
 * Runs StringTokenizer over short texts and compares the tokens it yields. The end is signalled by
 * a NoSuchElementException thrown as a heap pointer, so whoever catches it also deletes it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "foundation/StringTokenizer.h"

namespace {

// All tokens until the tokenizer throws; fails the test if it never does.
std::vector<std::string> tokens(const char* text, const char* delimiters) {
    StringTokenizer tokenizer(text, delimiters);
    std::vector<std::string> found;
    // The limit ends the loop if the exception never comes; the texts here hold two tokens at
    // most.
    for (int i = 0; i < 100; ++i) {
        try {
            found.emplace_back(tokenizer.nextToken());
        } catch (NoSuchElementException* e) {
            delete e;
            EXPECT_FALSE(tokenizer.hasMoreTokens());
            return found;
        }
    }
    ADD_FAILURE() << "no NoSuchElementException";
    return found;
}

}  // namespace

TEST(StringTokenizer, SplitsAtAnyDelimiter) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> expected;
    };
    // Delimiters in a row, or at either end, produce no empty tokens: "a,,b," gives just "a" and
    // "b".
    const Case cases[] = {
        {"  a b\t", " \t", {"a", "b"}},
        {"", " ", {}},
        {" \t ", " \t", {}},
        {"one", " ", {"one"}},
        {"a,,b,", ",", {"a", "b"}},
        {"x:y z", ":", {"x", "y z"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tokens(c.text, c.delimiters), c.expected) << c.text;
}

TEST(StringTokenizer, TokensStayValidAndDelimitersCanChange) {
    StringTokenizer tokenizer("key=value;next", "=");
    const char* key = tokenizer.nextToken();
    EXPECT_TRUE(tokenizer.hasMoreTokens());
    // The new set is in force from the delimiter the last token stopped at.
    const char* value = tokenizer.nextToken(";=");
    // The set ";=" from the previous call still applies, so the semicolon is skipped and not
    // returned as part of ";next".
    const char* rest = tokenizer.nextToken();
    EXPECT_STREQ(key, "key");
    EXPECT_STREQ(value, "value");
    EXPECT_STREQ(rest, "next");
    bool threw = false;
    try {
        tokenizer.nextToken();
    } catch (NoSuchElementException* e) {
        delete e;
        threw = true;
    }
    EXPECT_TRUE(threw);
}
