// Escaping of outside texts for HTML, URLs and JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "foundation/Html.h"

namespace {

// Covers the markup characters, both kinds of quote and @. Bytes above 127 pass through unchanged,
// so the single byte E9 stays as it is.
TEST(Html, EscapesForTextAndAttributes) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"plain text", "plain text"},
        {"x\"><script>alert(1)</script>", "x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"a&b 'c'", "a&amp;b &#39;c&#39;"},
        // No inserted text may form a page variable that a later step expands.
        {"@CONFIGDIR@/", "&#64;CONFIGDIR&#64;/"},
        {"anna@10.0.0.1", "anna&#64;10.0.0.1"},
        {"caf\xE9", "caf\xE9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Html::escape(c.text), c.escaped) << c.text;
}

// Letters, digits and - . _ ~ stay; the other bytes here become % and two capital hex digits, so a
// space (0x20) gives %20. The slash is encoded too, which makes this fit for one part of a URL,
// not a whole one.
TEST(Html, EncodesUrlParts) {
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"box.example-1_~", "box.example-1_~"},
        {"x\"><script>", "x%22%3E%3Cscript%3E"},
        {"javascript:alert(1)", "javascript%3Aalert%281%29"},
        {"a b#c?d/e", "a%20b%23c%3Fd%2Fe"},
        {"@PORT@", "%40PORT%40"},
        {"caf\xE9", "caf%E9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Html::urlPart(c.text), c.encoded) << c.text;
}

TEST(Html, JsonSafeForPagesStaysTheSameDocument) {
    const nlohmann::json document = {{"name", "<b>a & b</b>"}, {"list", {1, "</script>"}}};
    const std::string safe = Html::safeForPages(document.dump());
    EXPECT_EQ(safe.find_first_of("<>&"), std::string::npos) << safe;
    // Compares parsed values because the text itself has changed: inside a JSON string an escape
    // can stand for the character.
    EXPECT_EQ(nlohmann::json::parse(safe), document);
}

}  // namespace
