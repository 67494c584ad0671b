#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/TreeAccess.h"
#include "support/TestSupport.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;

// Files of the test belong to the test's own user and group; asking for
// other ids selects the group or the other rights.
class TreeAccessTest : public ::testing::Test {
protected:
    uid_t me = geteuid();
    gid_t myGroup = getegid();
    uid_t stranger = geteuid() + 4242;
    gid_t strangeGroup = getegid() + 4242;
    TempDir dir;
};

TEST_F(TreeAccessTest, ChoosesOwnerGroupOrOtherRights) {
    struct {
        mode_t mode;
        bool asOwner;
        bool asGroup;
        int expected;
    } cases[] = {
        {0600, true, true, 0},   {0400, true, true, -1},   {0200, true, true, -1},
        {0066, true, true, -1},  // the owner's bits count for the owner, not the group's
        {0060, false, true, 0},  {0040, false, true, -1},  {0606, false, true, -1},
        {0006, false, false, 0}, {0004, false, false, -1}, {0660, false, false, -1},
    };
    const std::string file = dir / "file";
    writeFile(file, "x");
    for (const auto& c : cases) {
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        uid_t uid = c.asOwner ? me : stranger;
        gid_t gid = c.asGroup ? myGroup : strangeGroup;
        EXPECT_EQ(TreeAccess::checkTreeAccess(file, uid, gid, 0), c.expected)
            << std::oct << c.mode << " owner " << c.asOwner << " group " << c.asGroup;
    }
    EXPECT_EQ(TreeAccess::checkTreeAccess(dir / "missing", me, myGroup, 0), -1);
}

TEST_F(TreeAccessTest, ALockedFileBelowTheTreeFailsItToTheDepthGiven) {
    // logDir/2024/connects, the file writable by its owner only, and the
    // check made for another user of the same group.
    const std::string tree = dir / "log";
    ASSERT_EQ(mkdir(tree.c_str(), 0770), 0);
    ASSERT_EQ(mkdir((tree + "/2024").c_str(), 0770), 0);
    writeFile(tree + "/2024/connects", "x", 0640);
    ASSERT_EQ(chmod((tree + "/2024/connects").c_str(), 0640), 0);
    ASSERT_EQ(chmod(tree.c_str(), 0770), 0);
    ASSERT_EQ(chmod((tree + "/2024").c_str(), 0770), 0);

    EXPECT_EQ(TreeAccess::checkTreeAccess(tree, stranger, myGroup, 1024), -1);
    EXPECT_EQ(TreeAccess::checkTreeAccess(tree, stranger, myGroup, 1), 0);  // not that deep
    EXPECT_EQ(TreeAccess::checkTreeAccess(tree, me, myGroup, 1024), 0);
    ASSERT_EQ(chmod((tree + "/2024/connects").c_str(), 0660), 0);
    EXPECT_EQ(TreeAccess::checkTreeAccess(tree, stranger, myGroup, 1024), 0);
}

TEST_F(TreeAccessTest, RootOwnedFileIsRefusedForTheDaemonUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    const uid_t daemonUser = 4242;
    const gid_t daemonGroup = 4242;
    const std::string tree = dir / "log";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(chown(tree.c_str(), daemonUser, daemonGroup), 0);
    writeFile(tree + "/log", "x", 0644);  // root's, as a daemon run as root leaves it
    EXPECT_EQ(TreeAccess::checkTreeAccess(tree, daemonUser, daemonGroup, 1024), -1);
    ASSERT_EQ(chown((tree + "/log").c_str(), daemonUser, daemonGroup), 0);
    EXPECT_EQ(TreeAccess::checkTreeAccess(tree, daemonUser, daemonGroup, 1024), 0);
}

TEST_F(TreeAccessTest, OwnerCheckFollowsLinksOnlyNearTheTop) {
    // A file of somebody else: given away when root, else a system file.
    std::string foreign = "/etc/passwd";
    uid_t owner = me;
    if (me == 0) {
        foreign = dir / "foreign";
        writeFile(foreign, "x");
        ASSERT_EQ(chown(foreign.c_str(), 4242, 4242), 0);
    }
    const std::string spool = dir / "spool";
    ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((spool + "/session").c_str(), 0700), 0);
    writeFile(spool + "/session/track01.wav", "x");
    EXPECT_EQ(TreeAccess::checkTreeOwner(spool, owner, 0), 0);
    EXPECT_EQ(TreeAccess::checkTreeOwner(spool + "/", owner, 0), 0);
    EXPECT_EQ(TreeAccess::checkTreeOwner(spool, owner + 4242, 0), -1);

    // Two levels down a link counts as itself ...
    ASSERT_EQ(symlink(foreign.c_str(), (spool + "/session/link").c_str()), 0);
    EXPECT_EQ(TreeAccess::checkTreeOwner(spool, owner, 0), 0);
    // ... one level down it is followed to the foreign file.
    ASSERT_EQ(symlink(foreign.c_str(), (spool + "/link").c_str()), 0);
    EXPECT_EQ(TreeAccess::checkTreeOwner(spool, owner, 0), -1);
    EXPECT_EQ(TreeAccess::checkTreeOwner(dir / "missing", owner, 0), -1);
}

}  // namespace
