/*
 * Checks that an Exception can be built from a printf format or from temporary strings, and that
 * it keeps its texts without leaking buffers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "support/LogCapture.h"

TEST(Exception, FormattedMessageIsCutAt4095Characters) {
    // 5000 characters plus "42" are cut to 4095 instead of failing or overrunning.
    const std::string longText(5000, 'x');
    std::unique_ptr<Exception> e(new Exception("%s%d", longText.c_str(), 42));
    EXPECT_EQ(e->message.length(), 4095);
    EXPECT_EQ(e->errorPage.length(), 0);
    std::unique_ptr<Exception> small(new Exception("Cannot open %s.", "/x"));
    EXPECT_STREQ(small->message.cstr(), "Cannot open /x.");
}

TEST(Exception, TakesTemporariesOver) {
    LogCapture log;
    // Counted before the inner block and compared after it: both exceptions must release the
    // buffers of the temporaries they took over.
    const int alive = StringBuffer::aliveCount.load();
    {
        Exception both(String::tmp.append("item")->append(" does not exist"),
                       String::tmp.append("/config/error/")->append("tool")->append(".html"));
        EXPECT_STREQ(both.message.cstr(), "item does not exist");
        EXPECT_STREQ(both.errorPage.cstr(), "/config/error/tool.html");
        Exception one(String::tmp.append("only message"));
        EXPECT_STREQ(one.message.cstr(), "only message");
        EXPECT_EQ(one.errorPage.length(), 0);
    }
    EXPECT_EQ(StringBuffer::aliveCount.load(), alive);
    // The log must hold no complaint about a string that was not a temporary.
    EXPECT_EQ(log.text().find("non-tmp"), std::string::npos);
}
