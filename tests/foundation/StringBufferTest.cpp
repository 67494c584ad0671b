/*
 * Checks the process-wide bookkeeping of StringBuffer and the edits on single buffers. The counter
 * tests share static state with the rest of the program: they save the warning settings, point the
 * warnings at a captured log, and compare counts with those found at the start, since other
 * buffers may be alive. The warnings are then read back out of the log text. The edit tests
 * compare contents through `length` and `charAt`, and check capacities, error messages and who
 * frees a buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/String.h"
#include "foundation/StringBuffer.h"
#include "support/ExceptionCapture.h"
#include "support/LogCapture.h"

using testsupport::thrownMessage;

namespace {

std::string textOf(const StringBuffer& b) {
    std::string text;
    for (int i = 0; i < b.length; ++i)
        text += static_cast<char>(b.charAt(i));
    return text;
}

// Restores the process-wide warning settings a test changes.
class WarningSettings {
public:
    // Must be constructed before a test stores new settings, since it saves whatever is set at
    // that moment. The destructor puts them back even when a failed ASSERT leaves the test early.
    // The alive and made counts are not restored.
    WarningSettings()
        : threshold(StringBuffer::warningThreshold.load()), log(StringBuffer::warningLog.load()) {}
    ~WarningSettings() {
        StringBuffer::warningThreshold.store(threshold);
        StringBuffer::warningLog.store(log);
    }

private:
    int32_t threshold;
    Log* log;
};

// Warning lines in the log text, with their "existing = " count.
std::vector<int> warnings(const std::string& text) {
    std::vector<int> existing;
    const std::string head = " L1 StringBuffer: no = ";
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
        long long made = 0;
        int alive = 0;
        char end = 0;
        const char* rest = text.c_str() + at + head.size();
        // The trailing %c picks up the character right after the second number, and only a newline
        // is accepted. A line with more text after the count, or one cut off there, is therefore
        // not taken as a warning.
        const int fields = sscanf(rest, "%lld existing = %d%c", &made, &alive, &end);
        if (fields == 3 && end == '\n')
            existing.push_back(alive);
    }
    return existing;
}

}  // namespace

TEST(StringBufferCounters, WarnAtEveryHundredMoreAlive) {
    WarningSettings restore;
    LogCapture log;
    const int alive = StringBuffer::aliveCount.load();
    // The test needs a start below the threshold of 100; with more buffers alive, the first one
    // made would already warn.
    ASSERT_LT(alive, 100);
    StringBuffer::warningThreshold.store(100);
    StringBuffer::warningLog.store(&Log::instance());

    const int64_t madeBefore = StringBuffer::madeCount.load();
    std::vector<std::unique_ptr<StringBuffer>> buffers;
    while (StringBuffer::aliveCount.load() < 100)
        buffers.push_back(std::make_unique<StringBuffer>());
    EXPECT_EQ(warnings(log.text()), std::vector<int>{});

    // A count equal to the threshold is silent; 101 exceeds 100, so it warns and moves the
    // threshold to 200. By the same rule 201 gives the second warning below.
    buffers.push_back(std::make_unique<StringBuffer>());  // the 101st
    EXPECT_EQ(warnings(log.text()), std::vector<int>{101}) << log.text();
    EXPECT_EQ(StringBuffer::warningThreshold.load(), 200);

    while (StringBuffer::aliveCount.load() < 201)
        buffers.push_back(std::make_unique<StringBuffer>());
    EXPECT_EQ(warnings(log.text()), (std::vector<int>{101, 201}));
    EXPECT_GE(StringBuffer::madeCount.load(), madeBefore + 201 - alive);

    // The threshold never falls: going below and back up to 201 stays silent.
    buffers.resize(buffers.size() - 50);
    while (StringBuffer::aliveCount.load() < 201)
        buffers.push_back(std::make_unique<StringBuffer>());
    EXPECT_EQ(warnings(log.text()), (std::vector<int>{101, 201}));
}

TEST(StringBufferCounters, NoWarningWithoutLog) {
    WarningSettings restore;
    LogCapture log;
    StringBuffer::warningLog.store(nullptr);
    // With N buffers alive the threshold is N, so `extra` makes N + 1 and crosses it. The
    // threshold still moves to N + 100 although no log is set, which is the new alive count plus
    // 99.
    StringBuffer::warningThreshold.store(StringBuffer::aliveCount.load());
    StringBuffer extra;
    EXPECT_EQ(log.text().find("StringBuffer"), std::string::npos);
    EXPECT_EQ(StringBuffer::warningThreshold.load(), StringBuffer::aliveCount.load() + 99);
}

TEST(StringBufferEdit, InsertAndRemove) {
    StringBuffer b("ad");
    b.insert(1, "bc");
    EXPECT_EQ(textOf(b), "abcd");
    b.insert(0, 'x');
    b.insert(b.length, 'y');
    EXPECT_EQ(textOf(b), "xabcdy");
    b.insert(1, -42);
    EXPECT_EQ(textOf(b), "x-42abcdy");
    b.insert(0, INT_MIN);
    EXPECT_EQ(textOf(b), "-2147483648x-42abcdy");
    // Takes 2 characters from offset 3 of the text, so "34" goes in front.
    b.insert(0, "0123456789", 3, 2);
    EXPECT_EQ(textOf(b), "34-2147483648x-42abcdy");
    // The end index is exclusive: 13 covers "34" and the 11 characters of "-2147483648". In the
    // same way remove(1, 4) takes out the three characters "-42".
    b.remove(0, 13);
    EXPECT_EQ(textOf(b), "x-42abcdy");
    b.remove(1, 4);
    EXPECT_EQ(textOf(b), "xabcdy");
    b.remove(3, 100);  // beyond the end: the length becomes the start
    EXPECT_EQ(textOf(b), "xab");
    b.setCharAt(0, 'X');
    EXPECT_EQ(textOf(b), "Xab");
}

TEST(StringBufferEdit, IndexErrors) {
    StringBuffer b("abc");
    // An index equal to the length is already out of range, so setCharAt can't append. The failed
    // calls leave the text as it was.
    EXPECT_EQ(thrownMessage([&] { b.setCharAt(3, 'x'); }),
              "StringBuffer::setCharAt: index = 3, len = 3");
    EXPECT_EQ(thrownMessage([&] { b.setCharAt(-1, 'x'); }),
              "StringBuffer::setCharAt: index = -1, len = 3");
    EXPECT_EQ(thrownMessage([&] { b.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
    EXPECT_EQ(textOf(b), "abc");
}

TEST(StringBufferEdit, CapacityGrowsByTheIncrement) {
    StringBuffer b(0, 40);
    b.insert(0, 'a');
    EXPECT_EQ(b.capacity, 40);
    b.insert(1, std::string(39, 'b').c_str());
    EXPECT_EQ(b.capacity, 40);
    // 40 characters plus 81 make 121. Three steps of 40 give only 120, so the capacity goes to
    // 160. The insert before it filled the 40 exactly and needed no growth.
    b.insert(0, std::string(81, 'c').c_str());
    EXPECT_EQ(b.capacity, 160);
    EXPECT_EQ(b.length, 121);
    StringBuffer sized("exact");
    EXPECT_EQ(sized.capacity, 5);
    EXPECT_EQ(sized.increment, 16);
}

TEST(StringBufferEdit, SubstringAndUpperCaseMakeNewBuffers) {
    StringBuffer b("hello");
    // substring and toUpperCase return heap buffers that the caller has to delete. The end index
    // is exclusive, so 1 to 4 gives three characters, and the capacity fits them exactly.
    std::unique_ptr<StringBuffer> part(b.substring(1, 4));
    EXPECT_EQ(textOf(*part), "ell");
    EXPECT_EQ(part->capacity, 3);
    EXPECT_EQ(thrownMessage([&] { delete b.substring(4, 6); }),
              "StringBuffer::substring: beginIndex = 4, endIndex = 6, len = 5");
    std::unique_ptr<StringBuffer> upper(b.toUpperCase());
    EXPECT_EQ(textOf(*upper), "HELLO");
    EXPECT_EQ(textOf(b), "hello");
}

TEST(StringBufferEdit, TakesOverHeapBuffers) {
    const int alive = StringBuffer::aliveCount.load();
    {
        // The test never deletes this buffer or the one assigned below: the StringBuffer that
        // receives the pointer frees it. The inner block ends the local buffers before the last
        // line, where an unchanged alive count shows that none is left over.
        auto* heap = new StringBuffer("moved");
        StringBuffer taker(heap);
        EXPECT_EQ(textOf(taker), "moved");
        StringBuffer assigned("old");
        assigned = new StringBuffer("new one");
        EXPECT_EQ(textOf(assigned), "new one");
        auto* text = new String("from string");
        StringBuffer copied(text, true);
        EXPECT_EQ(textOf(copied), "from string");
    }
    EXPECT_EQ(StringBuffer::aliveCount.load(), alive);
}
