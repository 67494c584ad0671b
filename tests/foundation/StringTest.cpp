/*
 * Checks how String values are owned and what they contain. An append on the shared sentinel
 * String::tmp gives back a heap object marked temporary, which then has to end in exactly one
 * place: String::free, or a constructor, assignment or append that takes it over. The ownership
 * tests measure this through StringBuffer::aliveCount, comparing it with a count taken earlier in
 * the same test, so other code must not create or drop strings in between. The value tests use
 * named strings on the stack and wrap heap results in HeapString, which deletes them even when an
 * expectation fails.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "foundation/String.h"
#include "support/ExceptionCapture.h"
#include "support/LogCapture.h"

using testsupport::thrownMessage;

namespace {

// Owns a heap String that the code under test hands back.
struct HeapString {
    explicit HeapString(String* s) : s(s) {}
    ~HeapString() { delete s; }
    String* operator->() const { return s; }
    String* s;
};

// Destroys a String in place. The second call on the same storage is the
// misuse under test, so the sanitizer's dynamic type check stays out of it.
__attribute__((no_sanitize("vptr"))) void destroy(String* s) {
    s->~String();
}

}  // namespace

TEST(StringTemporaries, AppendOnSentinelMakesOneTemporaryThatChainsInPlace) {
    String* first = String::tmp.append('a');
    // Stops the test if the sentinel itself comes back, because the rest treats the result as a
    // separate heap object and finally frees it.
    ASSERT_NE(first, &String::tmp);
    EXPECT_TRUE(first->isTemporary());
    EXPECT_STREQ(first->cstr(), "a");
    EXPECT_EQ(String::tmp.length(), 0);

    String* second = first->append('b');
    // The second append finds a temporary and grows it in place, so both pointers name one object
    // and the single free below is enough for both.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(second->cstr(), "ab");
    EXPECT_EQ(String::tmp.length(), 0);
    String::free(second);
}

TEST(StringTemporaries, EveryAppendKindOnSentinelLeavesItEmpty) {
    const String named("named");
    // 7 and 7LL differ only in type, which sends one to the int append and the other to the long
    // long append.
    std::vector<String*> made = {
        String::tmp.append("text"),
        String::tmp.append(7),
        String::tmp.append(7LL),
        String::tmp.append(named),
    };
    for (String* s : made) {
        EXPECT_TRUE(s->isTemporary());
        EXPECT_NE(s, &String::tmp);
        String::free(s);
    }
    EXPECT_EQ(String::tmp.length(), 0);
    EXPECT_STREQ(String::tmp.cstr(), "");
}

TEST(StringTemporaries, HeapStringAppendedOnSentinelIsMarkedAndReturned) {
    auto* heap = new String("heap");
    EXPECT_FALSE(heap->isTemporary());
    // Appending a heap String to the sentinel makes no copy: the same object comes back, now
    // marked temporary. Freeing the result therefore ends `heap` as well, and a separate delete
    // would be a second one.
    String* result = String::tmp.append(heap);
    EXPECT_EQ(result, heap);
    EXPECT_TRUE(result->isTemporary());
    String::free(result);
}

TEST(StringOwnership, ConsumersTakeHeapStringsOver) {
    // Taken before the inner scope opens and compared after it closes, so the destructors of the
    // three named strings have run by then too.
    const int alive = StringBuffer::aliveCount.load();
    {
        // The chain builds one temporary, "x" and then "x1", and the constructor takes it over.
        // There is nothing left to free here, and the adopting string is not a temporary itself.
        String adopted(String::tmp.append("x")->append(1));
        EXPECT_STREQ(adopted.cstr(), "x1");
        EXPECT_FALSE(adopted.isTemporary());

        String assigned("old");
        assigned = String::tmp.append("new");
        EXPECT_STREQ(assigned.cstr(), "new");

        String appended("a");
        // A plain heap String that was never marked temporary is consumed by append as well, so
        // the caller must not delete it.
        appended.append(new String("b"));
        EXPECT_STREQ(appended.cstr(), "ab");
    }
    // Every buffer made above is gone again: nothing leaked, nothing freed twice.
    EXPECT_EQ(StringBuffer::aliveCount.load(), alive);
}

TEST(StringOwnership, FreeDeletesTemporariesAndComplainsAboutNamedStrings) {
    LogCapture log;
    const int alive = StringBuffer::aliveCount.load();
    String::free(String::tmp.append("gone"));
    EXPECT_EQ(StringBuffer::aliveCount.load(), alive);

    // Null has to be accepted and must not end the test run.
    String::free(nullptr);

    String named("keep me");
    // This string lives on the stack, so free may not delete it. It logs the text instead and
    // leaves the string usable.
    String::free(&named);
    EXPECT_STREQ(named.cstr(), "keep me");
    EXPECT_EQ(log.count("String::free: non-tmp string: <keep me>"), 1);
    // Freeing a real temporary is the normal case, so its text must not turn up in any complaint.
    EXPECT_EQ(log.text().find("gone"), std::string::npos);
}

TEST(StringOwnership, SecondDestructionLogsOnceAndFreesNothing) {
    LogCapture log;
    // Raw storage leaves every destructor call to the test. An ordinary local would be destroyed
    // once more at the end of the scope, and a heap object would lose its memory with the first
    // delete.
    alignas(String) unsigned char storage[sizeof(String)];
    auto* s = new (storage) String("twice");
    // Counted after construction, so the buffer of `s` is included. The first destruction must
    // bring the count to alive - 1, and the second must leave it there.
    const int alive = StringBuffer::aliveCount.load();
    destroy(s);
    EXPECT_EQ(StringBuffer::aliveCount.load(), alive - 1);
    EXPECT_EQ(log.count("tried to free invalid String"), 0);
    destroy(s);
    EXPECT_EQ(StringBuffer::aliveCount.load(), alive - 1);
    EXPECT_EQ(log.count("tried to free invalid String"), 1);
}

TEST(StringValue, NullTextReadsAsNullMarker) {
    // The cast selects the const char* constructor; a bare nullptr would fit the one taking a
    // String* just as well.
    String fromNull(static_cast<const char*>(nullptr));
    EXPECT_STREQ(fromNull.cstr(), "<null>");
    String appended("x");
    appended.append(static_cast<const char*>(nullptr));
    EXPECT_STREQ(appended.cstr(), "x<null>");
}

TEST(StringValue, IndexErrorsNameIndexAndLength) {
    const String abc("abc");
    EXPECT_EQ(abc.charAt(2), 'c');
    // Valid indexes run from 0 to length - 1, so 3 is the first one past the end of "abc".
    EXPECT_EQ(thrownMessage([&] { abc.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
    EXPECT_EQ(thrownMessage([&] { abc.charAt(-1); }), "StringBuffer::charAt: index = -1, len = 3");
    const auto thrown = testsupport::thrownException([&] { abc.charAt(5); });
    // An assertion, not an expectation, because the next line dereferences the result.
    ASSERT_TRUE(thrown) << "no exception";
    EXPECT_EQ(thrown->errorPage, "");
}

TEST(StringValue, Substrings) {
    const String abc("abc");
    // substring should throw before the delete is reached. Should it return after all, the delete
    // disposes of the result and only the message comparison fails.
    EXPECT_EQ(thrownMessage([&] { delete abc.substring(2, 1); }),
              "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
    EXPECT_EQ(thrownMessage([&] { delete abc.substring(-1, 1); }),
              "StringBuffer::substring: beginIndex = -1, endIndex = 1, len = 3");
    EXPECT_EQ(thrownMessage([&] { delete abc.substring(0, 4); }),
              "StringBuffer::substring: beginIndex = 0, endIndex = 4, len = 3");
    // The end index is exclusive: 1 to 3 takes the characters at 1 and 2, which gives "bc".
    HeapString tail(abc.substring(1, 3));
    EXPECT_STREQ(tail->cstr(), "bc");
    EXPECT_FALSE(tail->isTemporary());
    // A begin index equal to the length is still valid and gives an empty string, not an error.
    HeapString empty(abc.substring(3, 3));
    EXPECT_STREQ(empty->cstr(), "");
    HeapString rest(abc.substring(1));
    EXPECT_STREQ(rest->cstr(), "bc");
}

TEST(StringValue, IntegerAppendsRenderTheWholeRange) {
    struct Case {
        long long value;
        bool wide;
        const char* text;
    };
    // The minimum values matter most: their magnitude does not fit the positive range of the same
    // type, so rendering them by negating first would overflow.
    const Case cases[] = {
        {0, false, "0"},
        {7, false, "7"},
        {-1, false, "-1"},
        {INT_MAX, false, "2147483647"},
        {INT_MIN, false, "-2147483648"},
        {0, true, "0"},
        {LLONG_MAX, true, "9223372036854775807"},
        {LLONG_MIN, true, "-9223372036854775808"},
    };
    for (const Case& c : cases) {
        String s("n=");
        // `value` is stored as long long, so the cast is what reaches the int overload. Zero and
        // the extremes are run through both widths.
        if (c.wide)
            s.append(c.value);
        else
            s.append(static_cast<int>(c.value));
        EXPECT_EQ(s.str(), std::string("n=") + c.text) << c.value;
        HeapString value(c.wide ? String::valueOf(c.value)
                                : String::valueOf(static_cast<int>(c.value)));
        EXPECT_STREQ(value->cstr(), c.text);
        EXPECT_FALSE(value->isTemporary());
    }
}

TEST(StringValue, Comparisons) {
    const String abc("abc");
    const String empty("");
    EXPECT_TRUE(abc.startsWith(""));
    EXPECT_TRUE(abc.endsWith(""));
    EXPECT_TRUE(abc.startsWith("ab"));
    EXPECT_FALSE(abc.startsWith("abcd"));
    EXPECT_TRUE(abc.endsWith("bc"));
    EXPECT_FALSE(abc.endsWith("ab"));
    EXPECT_TRUE(empty.equals(""));
    EXPECT_FALSE(abc.equals(""));
    EXPECT_FALSE(abc.equals("ab"));
    EXPECT_TRUE(abc.equals(String("abc")));
    EXPECT_FALSE(abc.equals(String("abd")));
    EXPECT_TRUE(abc.equalsIgnoreCase("ABC"));
    EXPECT_FALSE(abc.equalsIgnoreCase("ABCD"));
    EXPECT_EQ(abc.compareIgnoreCase("ABC"), 0);
    // Just the sign is checked, not a particular difference. A text that is a prefix of the other,
    // such as "AB" of "abc", sorts first.
    EXPECT_LT(abc.compareIgnoreCase("ABD"), 0);
    EXPECT_GT(abc.compareIgnoreCase("AB"), 0);
}

TEST(StringValue, Searches) {
    const String abcb("abcb");
    EXPECT_EQ(abcb.indexOf("b", 0), 1);
    // Starting at 2 passes over the match at 1 and finds the one at 3.
    EXPECT_EQ(abcb.indexOf("b", 2), 3);
    EXPECT_EQ(abcb.lastIndexOf("b"), 3);
    EXPECT_EQ(abcb.indexOf("x", 0), -1);
    EXPECT_EQ(abcb.lastIndexOf("x"), -1);
    EXPECT_EQ(abcb.indexOf("cb", 0), 2);
    // The first three characters match at index 1, and then the text ends. A partial match at the
    // end must not count.
    EXPECT_EQ(abcb.indexOf("bcbx", 0), -1);
}

TEST(StringValue, DerivedCopies) {
    const String mixed("aBc-b");
    HeapString upper(mixed.toUpperCase());
    EXPECT_STREQ(upper->cstr(), "ABC-B");
    // replace respects case: the capital B stays and only the lower-case b becomes x.
    HeapString replaced(mixed.replace('b', 'x'));
    EXPECT_STREQ(replaced->cstr(), "aBc-x");
    EXPECT_FALSE(replaced->isTemporary());
    HeapString copy(mixed.toString());
    EXPECT_TRUE(copy->equals(mixed));
    EXPECT_TRUE(mixed.instanceOf("String"));
    EXPECT_TRUE(mixed.instanceOf("Object"));
    EXPECT_FALSE(mixed.instanceOf("Integer"));
}

TEST(StringValue, HighBytesSurviveTheRoundTrip) {
    const String s("\xe9t\xff");
    // Read as a signed char, 0xE9 is 233 - 256 = -23. The cast fixes that meaning even on
    // platforms where plain char is unsigned.
    EXPECT_EQ(s.charAt(0), static_cast<signed char>('\xe9'));
    EXPECT_EQ(s.length(), 3);
    EXPECT_STREQ(s.cstr(), "\xe9t\xff");
    HeapString replaced(s.replace('\xff', '!'));
    EXPECT_STREQ(replaced->cstr(), "\xe9t!");
}

TEST(StringValue, CachedTextFollowsChanges) {
    String s("ab");
    const char* first = s.cstr();
    // Without a change in between, the same pointer comes back. After a change only the text is
    // compared, since the earlier pointer may no longer be valid.
    EXPECT_EQ(s.cstr(), first);
    s.append('c');
    EXPECT_STREQ(s.cstr(), "abc");
    s = "xy";
    EXPECT_STREQ(s.cstr(), "xy");
    s = String("copied");
    EXPECT_STREQ(s.cstr(), "copied");
    String& same = s;
    s = same;  // assignment to itself
    EXPECT_STREQ(s.cstr(), "copied");
    // Source and target are the same object here, so append must work from the length it had at
    // the start: six characters become twelve.
    s.append(s);
    EXPECT_STREQ(s.cstr(), "copiedcopied");
}

TEST(StringValue, FirstCachedTextIsSharedSafelyByThreads) {
    // Each round needs a new String, because only the first cstr() call on it has to create the
    // cached text.
    for (int round = 0; round < 20; ++round) {
        const String shared("read by many threads at once");
        std::vector<const char*> seen(4, nullptr);
        std::vector<std::thread> readers;
        std::atomic<bool> go{false};
        for (size_t i = 0; i < seen.size(); ++i)
            readers.emplace_back([&, i] {
                // The readers wait here until all four exist, so that their first calls fall as
                // close together as possible.
                while (!go.load())
                    std::this_thread::yield();
                // Each thread writes its own element and the vector never changes size, so no lock
                // is needed. The joins below make the results visible to the test.
                seen[i] = shared.cstr();
            });
        go.store(true);
        for (auto& t : readers)
            t.join();
        for (const char* text : seen) {
            // Equal pointers show that all readers received one cached text; content alone would
            // not reveal a second copy.
            EXPECT_EQ(text, seen[0]);
            EXPECT_STREQ(text, "read by many threads at once");
        }
    }
}
