#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/MimeTable.h"
#include "support/TestSupport.h"

namespace {

const char* const kTable =
    "# MIME types: type followed by extensions\n"
    "# the file html table\n"
    "application/gzip\t\t\tgz tgz\n"
    "application/x-shtml shtml\n"
    "text/html\t\t\thtml htm\r\n"
    "text/plain\t\t\ttxt asc text\n"
    "\tpng jpg\n"
    "image/png png";

TEST(MimeTable, LooksTypesUpByWholeExtension) {
    struct {
        const char* name;
        const char* type;
    } cases[] = {
        {"index.html", "text/html"},  // not the "shtml" of the line before
        {"page.shtml", "application/x-shtml"},
        {"a.htm", "text/html"},
        {"archive.tar.gz", "application/gzip"},
        {"archive.tgz", "application/gzip"},
        {"notes.txt", "text/plain"},
        {"logo.png", "image/png"},  // last word of the table, after a line without type
        {"photo.jpg", "application/octet-stream"},
        {"readme.text", "text/plain"},
        {"file.table", "application/octet-stream"},  // only in a comment line
        {"image.iso", "application/octet-stream"},
        {"HTML", "application/octet-stream"},  // case counts
        {"html", "text/html"},                 // a name without a dot is its own extension
        {"name.", "application/octet-stream"},
        {"x.tml", "application/octet-stream"},
    };
    MimeTable indexed;
    indexed.setText(kTable);
    for (const auto& c : cases) {
        EXPECT_EQ(MimeTable::typeIn(kTable, c.name), c.type) << c.name;
        EXPECT_EQ(indexed.typeOf(c.name), c.type) << c.name;
    }
}

// The index gives what searching the text gives, for every word of a table
// with the awkward lines a real one has, and for names that are no word of it.
TEST(MimeTable, TheIndexAnswersAsTheTextDoes) {
    const std::string system = std::string(kTable) +
                               "\ntext/x-again\thtml txt extra\n"
                               "text/x-crlf\tone two\r\n"
                               "text/x-cut\tin\rside after\n"
                               "#text/x-comment\tcommented\n"
                               "text/x-notype\n"
                               "text/x-spaces   wide    apart  \n"
                               "\n"
                               "text/x-last\tlast";
    MimeTable table;
    table.setText(system);
    std::vector<std::string> names = {"a.b c", "x.\r", "plain", "dot.", "two..dots", ".hidden"};
    for (size_t at = 0; at < system.size();) {
        const size_t end = system.find_first_of(" \t\r\n", at);
        names.push_back("f." + system.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? system.size() : end + 1;
    }
    for (const std::string& name : names)
        ASSERT_EQ(table.typeOf(name.c_str()), MimeTable::typeIn(system, name.c_str())) << name;
}

TEST(MimeTable, KeepsTheOldTableWhenTheFileIsMissing) {
    testsupport::TempDir dir;
    MimeTable table;
    EXPECT_EQ(table.typeOf("a.html"), "application/octet-stream");
    testsupport::writeFile(dir / "mime.types", kTable);
    ASSERT_TRUE(table.load(dir / "mime.types"));
    EXPECT_EQ(table.typeOf("a.html"), "text/html");
    EXPECT_FALSE(table.load(dir / "missing"));
    EXPECT_EQ(table.typeOf("a.html"), "text/html");
}

}  // namespace

namespace {

// The configuration directory's table first, the system's when it has none.
TEST(MimeTable, LoadsTheFirstTableThatCanBeRead) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "system.types", "text/x-system\t\tsys\n");
    testsupport::writeFile(dir / "own.types", "text/x-own\t\town\n");
    const struct {
        std::vector<std::string> paths;
        std::string loaded;
        const char* file;
        const char* type;
    } cases[] = {
        {{dir / "own.types", dir / "system.types"}, dir / "own.types", "a.own", "text/x-own"},
        {{dir / "missing", dir / "system.types"}, dir / "system.types", "a.sys", "text/x-system"},
        {{dir / "missing", dir / "gone"}, "", "a.own", "text/x-kept"},
    };
    for (const auto& c : cases) {
        MimeTable table;
        table.setText("text/x-kept\t\town sys\n");
        EXPECT_EQ(table.loadFirst(c.paths), c.loaded);
        EXPECT_EQ(table.typeOf(c.file), c.type) << c.file;
    }
}

}  // namespace
