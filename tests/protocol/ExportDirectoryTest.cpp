// The export directory's path checks, the tree size of stat, the audio text,
// and the checksum listing's digests and progress counts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Connection.h"
#include "protocol/ExportDirectory.h"
#include "protocol/Md5Listing.h"
#include "protocol/NameRules.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"

using testsupport::thrownMessage;
using testsupport::writeFile;

namespace {

// Builds a small export directory in a temporary one, with links that stay inside it, leave it or
// lead nowhere, and asks ExportDirectory which of them it follows. Paths go through pathOf, which
// joins them to the root, and then resolve, which gives the real path or nothing. The later tests
// need no such tree: they check the audio text, project names and MD5 digests on their own.
class ExportTree : public ::testing::Test {
protected:
    // root is built from dir, so dir must stay declared first.
    ExportTree() : root(dir / "export") {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        writeFile(root + "/sub/file", "data");
        mkdir((dir / "export-next").c_str(), 0755);
        writeFile(dir / "outside", "secret");
        // Link targets are relative to the directory holding the link, so "../outside" is a file
        // next to the export directory.
        symlink("sub/file", (root + "/inside").c_str());
        symlink("../outside", (root + "/out").c_str());
        symlink("../export-next", (root + "/sibling").c_str());
        symlink("nowhere", (root + "/dangling").c_str());
    }
    // The temporary directory may itself lie behind a link, so expected paths are resolved before
    // they are compared. A path that can't be resolved gives an empty string.
    std::string real(const std::string& path) {
        char buffer[PATH_MAX];
        return realpath(path.c_str(), buffer) ? buffer : "";
    }
    testsupport::TempDir dir;
    std::string root;
};

TEST_F(ExportTree, ResolvesOnlyWhatLiesInside) {
    ExportDirectory exports(root);
    EXPECT_EQ(exports.pathOf("sub//"), root + "/sub");
    EXPECT_EQ(exports.pathOf(""), root);
    // What counts is where a path ends up, not how it is written: "sub/../sub" passes, while the
    // plain name "out" fails because its link leaves the tree. Missing targets fail too, as does
    // "inside/x", which looks for an entry below a file.
    const struct {
        const char* path;
        bool inside;
    } cases[] = {
        {"", true},           {"sub", true},       {"sub/file", true}, {"inside", true},
        {"sub/../sub", true}, {"out", false},      {"sibling", false}, {"dangling", false},
        {"missing", false},   {"inside/x", false},
    };
    for (const auto& c : cases) {
        std::optional<std::string> resolved = exports.resolve(exports.pathOf(c.path));
        EXPECT_EQ(resolved.has_value(), c.inside) << c.path;
    }
    // The result is the link's target, not the link itself.
    EXPECT_EQ(exports.resolve(exports.pathOf("inside")), real(root + "/sub/file"));
    // A directory whose name only starts like the export directory's.
    EXPECT_FALSE(exports.contains(real(root) + "-next"));
    // A root that doesn't exist resolves nothing, not even its own path.
    EXPECT_FALSE(ExportDirectory(dir / "none").resolve(dir / "none"));
}

TEST_F(ExportTree, ListLinesFollowOnlyLinksThatStayInside) {
    ExportDirectory exports(root);
    const std::string directory = real(root);
    // The 4 is the size of "data", read through the link. The link to the 6-byte file outside is
    // still listed, but with size 0, so nothing about its target shows.
    EXPECT_EQ(exports.entryText(directory, "inside"), "f 4 inside");
    EXPECT_EQ(exports.entryText(directory, "out"), "f 0 out");
    EXPECT_EQ(exports.entryText(directory, "sibling"), "f 0 sibling");
    EXPECT_EQ(exports.entryText(directory, "dangling"), "f 0 dangling");
    EXPECT_EQ(exports.entryText(directory, "sub").substr(0, 2), "d ");
}

TEST_F(ExportTree, TreeSizeCountsRegularFilesWithinTenLevelsWithoutFollowingLinks) {
    // Eleven nested directories, each holding a file of 1025 bytes (2 KB).
    std::string level = root + "/deep";
    mkdir(level.c_str(), 0755);
    for (int i = 0; i < 11; ++i) {
        writeFile(level + "/f", std::string(1025, 'x'));
        // Each link points back to the parent directory; following it would count files again.
        symlink("..", (level + "/up").c_str());
        level += "/d";
        mkdir(level.c_str(), 0755);
    }
    // Each file's 1025 bytes round up to 2 KB, so ten levels give 10 files and 20 KB. The eleventh
    // file lies one level too deep. With a limit of 1 only the file directly in "deep" counts.
    ExportDirectory::TreeSize tree = ExportDirectory::treeSize(root + "/deep", 10);
    EXPECT_EQ(tree.files, 10);
    EXPECT_EQ(tree.kilobytes, 20);
    tree = ExportDirectory::treeSize(root + "/deep", 1);
    EXPECT_EQ(tree.files, 1);
    // The tenth level holds one file and the eleventh.
    const std::string tenth = root + "/deep/d/d/d/d/d/d/d/d/d";
    // The size of a directory depends on the file system, so the expected text takes it from stat.
    struct stat info {};
    ASSERT_EQ(stat(tenth.c_str(), &info), 0);
    EXPECT_EQ(ExportDirectory(root).statText(real(tenth)),
              "d " + std::to_string(info.st_size) + " treeSizeKB 21000000004");
}

TEST(AudioText, NamesTheKindByExtension) {
    // The extension must be all lower or all upper case, so "a.Mp3" gets no text, and neither does
    // "mp3" without a dot. The test creates none of these files; the kind comes from the name.
    const std::pair<const char*, const char*> cases[] = {
        {"a.mp3", " MP3 0"}, {"a.MP3", " MP3 0"}, {"a.Mp3", ""},
        {"b.ogg", " OGG 0"}, {"b.OGG", " OGG 0"}, {"c.wav", " WAV 0"},
        {"c.WAV", " WAV 0"}, {"mp3", ""},         {"d.txt", ""},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(ExportDirectory::audioText(name, name), text) << name;
}

TEST(ProjectName, OnlyPlainFileNamesPass) {
    // Leading or doubled dots are fine as long as the name is not exactly "." or "..".
    for (const char* name : {"p1", "my project", "..x", ".hidden", "a..b"})
        EXPECT_EQ(thrownMessage([&] { NameRules::checkProjectName(name); }), "<no exception>")
            << name;
    // A slash is refused wherever it stands, even at the end.
    for (const char* name : {"", ".", "..", "a/b", "/abs", "../x", "x/"})
        EXPECT_EQ(thrownMessage([&] { NameRules::checkProjectName(name); }), "invalid project name")
            << name;
}

TEST(Md5Digest, KnownDigestsAndProgressInWholeKilobytesPerPiece) {
    testsupport::TempDir dir;
    // Progress is reported after each 1024 KB and once more at the end with the remainder. A file
    // of exactly 1 MB therefore ends with a 0, and an empty file reports a single 0. With 10 bytes
    // more, the last piece counts as 1.
    const struct {
        std::string content;
        const char* digest;
        std::vector<long long> progress;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", {0}},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", {1}},
        // A 64 KB piece and a 1-byte piece that counts a whole KB.
        {std::string(65537, 'a'), nullptr, {65}},
        {std::string(1024 * 1024, 'a'), nullptr, {1024, 0}},
        {std::string(1024 * 1024 + 10, 'a'), nullptr, {1024, 1}},
    };
    for (const auto& c : cases) {
        writeFile(dir / "f", c.content);
        std::vector<long long> progress;
        const std::string digest =
            Md5Listing::digestOf(dir / "f", [&](long long kb) { progress.push_back(kb); });
        // Rows without a known digest check only its length and the progress.
        if (c.digest) {
            EXPECT_EQ(digest, c.digest);
        }
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(progress, c.progress) << c.content.size();
    }
    // A pipe is refused at once instead of being waited on.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(thrownMessage([&] { Md5Listing::digestOf(dir / "pipe", [](long long) {}); }),
              "Cannot read " + (dir / "pipe") + " on the server");
    // A missing file gives the same message as the pipe.
    EXPECT_EQ(thrownMessage([&] { Md5Listing::digestOf(dir / "none", [](long long) {}); }),
              "Cannot read " + (dir / "none") + " on the server");
}

}  // namespace
