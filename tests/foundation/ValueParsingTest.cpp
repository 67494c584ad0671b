/*
 * Feeds tables of texts to Integer::parseInt and Boolean::parseBoolean, with one suite for
 * accepted and one for rejected input each. Rejection is checked through the exact exception
 * message. The remaining tests cover the value objects' own text and type names, and the value of
 * single hex digits.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <memory>
#include <string>

#include "foundation/Boolean.h"
#include "foundation/Integer.h"
#include "foundation/String.h"
#include "support/ExceptionCapture.h"

using testsupport::thrownMessage;

namespace {

struct IntCase {
    const char* text;
    int value;
};

struct BoolCase {
    const char* text;
    bool value;
};

}  // namespace

class ParseIntAccepts : public testing::TestWithParam<IntCase> {};

TEST_P(ParseIntAccepts, Value) {
    EXPECT_EQ(Integer::parseInt(GetParam().text), GetParam().value);
}

// Leading spaces are skipped, and a text without digits counts as 0. A trailing "on" or "off"
// overrides number and sign, so "12on" and "-on" give 1 and "  -5off" gives 0. Too large a value
// wraps to 32 bits: 4294967297 is 2^32 + 1 and becomes 1.
INSTANTIATE_TEST_SUITE_P(Texts, ParseIntAccepts,
                         testing::Values(IntCase{"  42", 42}, IntCase{"-17", -17}, IntCase{"0", 0},
                                         IntCase{"", 0}, IntCase{"-", 0}, IntCase{"on", 1},
                                         IntCase{"off", 0}, IntCase{"-on", 1}, IntCase{"12on", 1},
                                         IntCase{"  -5off", 0}, IntCase{"2147483647", INT_MAX},
                                         IntCase{"-2147483648", INT_MIN}, IntCase{"4294967297", 1},
                                         IntCase{"007", 7}));

class ParseIntRejects : public testing::TestWithParam<const char*> {};

TEST_P(ParseIntRejects, WithWholeTextInMessage) {
    // The message quotes the text as passed in, including blanks that were skipped: "  x" is
    // reported as "invalid integer <  x>".
    EXPECT_EQ(thrownMessage([] { Integer::parseInt(GetParam()); }),
              std::string("invalid integer <") + GetParam() + ">");
}

// Only leading spaces are tolerated; a leading tab, a trailing space or a plus sign is an error.
INSTANTIATE_TEST_SUITE_P(Texts, ParseIntRejects,
                         testing::Values("4 2", "\t1", "1 ", "  x", "+1", "1.5", "o", "ox", "--1",
                                         "0x10"));

class ParseBooleanAccepts : public testing::TestWithParam<BoolCase> {};

TEST_P(ParseBooleanAccepts, Value) {
    EXPECT_EQ(Boolean::parseBoolean(GetParam().text), GetParam().value);
}

// Case is ignored, and spaces and tabs are dropped at both ends.
INSTANTIATE_TEST_SUITE_P(Texts, ParseBooleanAccepts,
                         testing::Values(BoolCase{" TRUE\t", true}, BoolCase{"Off", false},
                                         BoolCase{"1", true}, BoolCase{"0", false},
                                         BoolCase{"on", true}, BoolCase{"\t\tfalse  ", false},
                                         BoolCase{"True", true}, BoolCase{"OFF", false}));

class ParseBooleanRejects : public testing::TestWithParam<const char*> {};

TEST_P(ParseBooleanRejects, WithFixedMessage) {
    EXPECT_EQ(thrownMessage([] { Boolean::parseBoolean(GetParam()); }), "invalid boolean");
}

// A newline is not among the blanks that are dropped. Empty text is an error here, whereas
// parseInt reads it as 0.
INSTANTIATE_TEST_SUITE_P(Texts, ParseBooleanRejects,
                         testing::Values("yes", "", " \t ", "tru", "2", "o n", "truee", "\ntrue"));

TEST(ValueObjects, IntegerAndBooleanDescribeThemselves) {
    const Integer negative(-5);
    // toString() hands over a heap String that is not marked temporary, so the caller has to
    // delete it.
    std::unique_ptr<String> text(negative.toString());
    EXPECT_STREQ(text->cstr(), "-5");
    EXPECT_FALSE(text->isTemporary());
    EXPECT_TRUE(negative.instanceOf("Integer"));
    EXPECT_TRUE(negative.instanceOf("Object"));
    EXPECT_FALSE(negative.instanceOf("Boolean"));
    EXPECT_EQ(negative.intValue(), -5);

    const Boolean yes(true), no(false);
    std::unique_ptr<String> yesText(yes.toString()), noText(no.toString());
    EXPECT_STREQ(yesText->cstr(), "true");
    EXPECT_STREQ(noText->cstr(), "false");
    EXPECT_TRUE(yes.instanceOf("Boolean"));
    EXPECT_TRUE(yes.instanceOf("Object"));
    EXPECT_FALSE(yes.instanceOf("Integer"));
}

TEST(HexDigitValue, EveryDigitOfEitherCaseAndNothingElse) {
    const std::string digits = "0123456789abcdef";
    for (int value = 0; value < 16; ++value) {
        const char lower = digits[static_cast<size_t>(value)];
        EXPECT_EQ(Integer::hexDigitValue(lower), value) << lower;
        // toupper leaves the decimal digits unchanged, so only a to f are really tested in a
        // second form.
        EXPECT_EQ(Integer::hexDigitValue(static_cast<char>(toupper(lower))), value) << lower;
    }
    // Mostly the direct neighbours of the valid ranges in ASCII: '/' and ':' around the digits,
    // '@' and 'G' around A to F, '`' and 'g' around a to f. '\xff' is negative where char is
    // signed, so it must not serve as a table index unconverted.
    for (char other : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'})
        EXPECT_EQ(Integer::hexDigitValue(other), -1) << static_cast<int>(other);
}
