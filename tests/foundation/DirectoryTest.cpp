/*
 * Checks Directory against real temporary directories, through its static listing calls and
 * through an object read entry by entry. The static calls return an optional, so a directory that
 * cannot be opened differs from an empty one. The last test counts the process's descriptors to
 * show that a move hands over the open stream and that no stream outlives its owner.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/Directory.h"
#include "support/TestSupport.h"

namespace {

// The number of descriptors this process has open.
size_t openDescriptors() {
    size_t count = 0;
    // The iterator holds a descriptor of its own on /proc/self/fd and counts it too, so only the
    // difference between two calls has a meaning.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(DirectoryTest, SortedNamesLeaveOutDotEntries) {
    testsupport::TempDir dir;
    for (const char* name : {"b", "a", "C", ".hidden", "a1"})
        testsupport::writeFile(dir / name, "");
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0700));
    const std::optional<std::vector<std::string>> names = Directory::sortedNamesIn(dir.path());
    ASSERT_TRUE(names);
    // Byte order, not dictionary order: '.' sorts before capitals, capitals before small letters,
    // and "a" before the longer "a1".
    EXPECT_EQ((std::vector<std::string>{".hidden", "C", "a", "a1", "b", "sub"}), *names);
}

TEST(DirectoryTest, MissingDirectoryGivesNothing) {
    testsupport::TempDir dir;
    EXPECT_FALSE(Directory::namesIn(dir / "missing"));
    EXPECT_FALSE(Directory::sortedNamesIn(dir / "missing"));
    Directory missing(dir / "missing");
    EXPECT_FALSE(missing.isOpen());
    EXPECT_FALSE(missing.nextEntry());
    EXPECT_TRUE(missing.names().empty());
    // An empty directory is open and lists nothing: not the same as missing.
    const std::optional<std::vector<std::string>> empty = Directory::namesIn(dir.path());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(DirectoryTest, RawEntriesIncludeDotEntries) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "only", "");
    Directory directory(dir.path());
    ASSERT_TRUE(directory.isOpen());
    std::vector<std::string> seen;
    while (std::optional<std::string> name = directory.nextEntry())
        seen.push_back(*name);
    // The system returns entries in no fixed order, so sort before comparing.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{".", "..", "only"}), seen);
}

TEST(DirectoryTest, ClosesItsStreamOnceWhenMovedAndDestroyed) {
    testsupport::TempDir dir;
    const size_t before = openDescriptors();
    {
        Directory first(dir.path());
        ASSERT_TRUE(first.isOpen());
        EXPECT_EQ(before + 1, openDescriptors());
        Directory second(std::move(first));
        EXPECT_FALSE(first.isOpen());
        EXPECT_TRUE(second.isOpen());
        Directory third(dir.path());
        third = std::move(second);  // closes third's own stream
        // Two streams were open before the assignment. The one left is the stream first opened,
        // now held by third.
        EXPECT_EQ(before + 1, openDescriptors());
    }
    EXPECT_EQ(before, openDescriptors());
}

}  // namespace
