/*
 * Tests File and makeParentDirectories: how a path text is split, and what the calls that touch
 * the disk leave there. The splitting cases need no file system, while the others work inside a
 * TempDir and look at the result with stat rather than trusting the return value alone.
 * directoryMode serves both needs, as its -1 stands for "no directory here".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/File.h"
#include "support/TestSupport.h"

using testsupport::TempDir;

namespace {

// Permission bits of a directory, or -1 when there is no directory.
int directoryMode(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    // st_mode also holds the file type. The mask leaves the permission, set-id and sticky bits, so
    // the result compares directly with 0700.
    return static_cast<int>(st.st_mode & 07777);
}

}  // namespace

TEST(File, NormalisesPathAndSplitsNameAndParent) {
    struct Case {
        const char* given;
        const char* path;
        const char* name;
        const char* parent;
    };
    const Case cases[] = {
        {"/var/spool/", "/var/spool", "spool", "/var"},
        {"/var/spool//", "/var/spool", "spool", "/var"},
        {"/tmp", "/tmp", "tmp", "/"},
        {"/", "/", "", "/"},
        {"//", "/", "", "/"},
        {"a/b", "a/b", "b", "a"},
        {"plain", "plain", "plain", "/"},
    };
    for (const Case& c : cases) {
        File file(c.given);
        EXPECT_STREQ(file.getPath().cstr(), c.path) << c.given;
        EXPECT_STREQ(file.getName().cstr(), c.name) << c.given;
        EXPECT_STREQ(file.getParent().cstr(), c.parent) << c.given;
        // Computed once: the same object on every call.
        EXPECT_EQ(&file.getName(), &file.getName());
        // The String constructor must normalise a path just as the character pointer one does.
        File fromString{String(c.given)};
        EXPECT_STREQ(fromString.getPath().cstr(), c.path);
    }
}

TEST(File, MkdirsCreatesEveryComponent) {
    TempDir dir;
    File target((dir / "a/b").c_str());
    EXPECT_TRUE(target.mkdirs());
    // A common umask such as 022 clears only group and other bits, so 0700 arrives unchanged.
    EXPECT_EQ(directoryMode(dir / "a"), 0700);
    EXPECT_EQ(directoryMode(dir / "a/b"), 0700);
    // Existing directories are fine.
    File again((dir / "a/b/").c_str());
    EXPECT_TRUE(again.mkdirs());
}

TEST(File, MkdirsFailsBelowAPlainFile) {
    TempDir dir;
    testsupport::writeFile(dir / "a", "not a directory");
    File target((dir / "a/b").c_str());
    // The plain file "a" can have no children, so creating "a/b" under it has to fail.
    EXPECT_FALSE(target.mkdirs());
    EXPECT_EQ(directoryMode(dir / "a/b"), -1);
}

TEST(File, MakeParentDirectoriesStopsBeforeTheLastComponent) {
    TempDir dir;
    // The last component is taken as a file name whatever it is: "x/y/file" creates x and x/y
    // only.
    makeParentDirectories((dir / "x/y/file").c_str());
    EXPECT_EQ(directoryMode(dir / "x"), 0700);
    EXPECT_EQ(directoryMode(dir / "x/y"), 0700);
    EXPECT_FALSE(testsupport::fileExists(dir / "x/y/file"));
    // Errors are ignored: a plain file in the way leaves nothing behind and throws nothing.
    testsupport::writeFile(dir / "f", "");
    makeParentDirectories((dir / "f/g/h").c_str());
    EXPECT_FALSE(testsupport::fileExists(dir / "f/g"));
}

TEST(File, IsDirectoryFollowsLinksAndRejectsOtherEntries) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
    testsupport::writeFile(dir / "plain", "");
    ASSERT_EQ(0, symlink((dir / "sub").c_str(), (dir / "link").c_str()));
    // The target "gone" is never created, so following this link finds nothing.
    ASSERT_EQ(0, symlink((dir / "gone").c_str(), (dir / "dangling").c_str()));
    const struct {
        const char* name;
        bool directory;
    } cases[] = {
        {"sub", true}, {"link", true}, {"plain", false}, {"dangling", false}, {"missing", false}};
    for (const auto& entry : cases)
        EXPECT_EQ(entry.directory, File::isDirectory(dir / entry.name)) << entry.name;
}
