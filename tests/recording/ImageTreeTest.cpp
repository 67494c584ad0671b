// The tree of checked links the image builder reads for a data track that
// holds links: what each kind of entry becomes, and when no tree is made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "protocol/ExportDirectory.h"
#include "recording/ImageTree.h"
#include "support/ExceptionCapture.h"
#include "support/TestSupport.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? buffer : "";
}

// What the tree holds at `path`: "dir", "link " and the target, "file "
// and the content, or "" when nothing is there.
std::string entryAt(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return "";
    if (S_ISDIR(info.st_mode))
        return "dir";
    if (S_ISLNK(info.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        return "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return "file " + readFile(path);
}

class ImageTreeBuild : public ::testing::Test {
protected:
    void SetUp() override {
        root = realPath(dir.path());
        exports = root + "/export";
        data = root + "/session/track001";
        for (const char* d :
             {"/export", "/export/pub", "/export/pub/deeper", "/export/boot", "/outside",
              "/outside/etc", "/session", "/session/track001", "/session/track001/own"})
            mkdir((root + d).c_str(), 0755);
        writeFile(exports + "/pub/a.txt", "a");
        writeFile(exports + "/pub/deeper/b.txt", "b");
        writeFile(exports + "/boot/isolinux.cfg", "default linux\n");
        writeFile(exports + "/boot/isolinux.bin", "BOOTCODE", 0444);
        writeFile(exports + "/big.bin", std::string(ImageTree::kMaxCopyBytes + 1, 'x'));
        writeFile(root + "/outside/secret.txt", "secret");
        writeFile(root + "/outside/etc/passwd", "passwd");
        // Below the linked directory: links inside, outside, a loop, a pipe.
        symlink("a.txt", (exports + "/pub/inside").c_str());
        symlink("../../outside/secret.txt", (exports + "/pub/secret").c_str());
        symlink((root + "/outside/etc").c_str(), (exports + "/pub/etc").c_str());
        symlink("..", (exports + "/pub/deeper/up").c_str());
        mkfifo((exports + "/pub/pipe").c_str(), 0600);
        // An export file that is only a link to a file outside.
        symlink("../outside/secret.txt", (exports + "/disguised").c_str());
        // The track: an upload and the links linkFile and matched uploads make.
        writeFile(data + "/own/upload.txt", "upload");
        symlink((exports + "/pub").c_str(), (data + "/pub").c_str());
        symlink((exports + "/pub/a.txt").c_str(), (data + "/a.txt").c_str());
        symlink((exports + "/boot").c_str(), (data + "/isolinux").c_str());
        symlink((exports + "/big.bin").c_str(), (data + "/own/big.bin").c_str());
        symlink((root + "/outside/secret.txt").c_str(), (data + "/matched.txt").c_str());
        symlink((root + "/outside/etc").c_str(), (data + "/etc").c_str());
        symlink((exports + "/disguised").c_str(), (data + "/disguised").c_str());
    }

    TempDir dir;
    std::string root, exports, data;
};

TEST_F(ImageTreeBuild, HoldsOnlyCheckedLinksAndCopiesOfBootFiles) {
    const ExportDirectory exportDirectory(exports);
    ImageTree tree = ImageTree::build(data, root + "/session", exportDirectory,
                                      {"isolinux/isolinux.bin", "own/big.bin"});
    ASSERT_TRUE(tree.built());
    EXPECT_EQ(tree.path().rfind(root + "/session/Dravnel.tree.", 0), 0u) << tree.path();
    const struct {
        const char* path;  // in the tree
        std::string entry;
    } cases[] = {
        {"", "dir"},
        {"own", "dir"},
        {"own/upload.txt", "link " + data + "/own/upload.txt"},
        {"a.txt", "link " + exports + "/pub/a.txt"},
        {"pub", "dir"},
        {"pub/a.txt", "link " + exports + "/pub/a.txt"},
        {"pub/inside", "link " + exports + "/pub/a.txt"},
        {"pub/deeper", "dir"},
        {"pub/deeper/b.txt", "link " + exports + "/pub/deeper/b.txt"},
        // Loops, pipes and whatever leads outside stay out.
        {"pub/deeper/up", ""},
        {"pub/pipe", ""},
        {"pub/secret", ""},
        {"pub/etc", ""},
        {"etc", ""},
        {"disguised", ""},
        // A server file an upload matched is the session's own link.
        {"matched.txt", "link " + root + "/outside/secret.txt"},
        // The boot file the builder writes into is a copy; a file too
        // large for a boot file stays a link.
        {"isolinux", "dir"},
        {"isolinux/isolinux.cfg", "link " + exports + "/boot/isolinux.cfg"},
        {"isolinux/isolinux.bin", "file BOOTCODE"},
        {"own/big.bin", "link " + exports + "/big.bin"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entryAt(tree.path() + "/" + c.path), c.entry) << c.path;

    // Moved, the tree stays; destroyed, it goes; the sources stay as they were.
    const std::string made = tree.path();
    ImageTree moved = std::move(tree);
    EXPECT_FALSE(tree.built());
    EXPECT_EQ(entryAt(made), "dir");
    moved = ImageTree();
    EXPECT_EQ(entryAt(made), "");
    EXPECT_EQ(entryAt(root + "/session/track001/pub"), "link " + exports + "/pub");
    EXPECT_EQ(readFile(exports + "/boot/isolinux.bin"), "BOOTCODE");
    struct stat info {};
    ASSERT_EQ(stat((exports + "/boot/isolinux.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
}

TEST_F(ImageTreeBuild, NoTreeWithoutLinks) {
    const ExportDirectory exportDirectory(exports);
    EXPECT_FALSE(ImageTree::holdsLinks(root + "/outside"));
    EXPECT_FALSE(
        ImageTree::build(root + "/outside", root + "/session", exportDirectory, {}).built());
    EXPECT_TRUE(ImageTree::holdsLinks(data));
    // A link deep down counts.
    EXPECT_TRUE(ImageTree::holdsLinks(exports));
}

// A track that is itself a link (as sessions of older versions could have)
// is read only when it leads into the export directory.
TEST_F(ImageTreeBuild, LinkedTrackLeadsIntoTheExportDirectoryOnly) {
    const ExportDirectory exportDirectory(exports);
    symlink((exports + "/pub").c_str(), (root + "/session/track002").c_str());
    ImageTree inside =
        ImageTree::build(root + "/session/track002", root + "/session", exportDirectory, {});
    ASSERT_TRUE(inside.built());
    EXPECT_EQ(entryAt(inside.path() + "/a.txt"), "link " + exports + "/pub/a.txt");
    EXPECT_EQ(entryAt(inside.path() + "/secret"), "");

    symlink((root + "/outside").c_str(), (root + "/session/track003").c_str());
    EXPECT_EQ(testsupport::thrownMessage([&] {
                  ImageTree::build(root + "/session/track003", root + "/session", exportDirectory,
                                   {});
              }),
              "can't make CD-image");
}

}  // namespace
