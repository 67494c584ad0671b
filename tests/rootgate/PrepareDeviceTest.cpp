// DvlrootGate -prepareDevice: it hands a device node below /dev to a user and
// refuses every other path and every malformed argument without touching
// anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "GateTestSupport.h"
#include "support/TestSupport.h"

using namespace gatetest;
using testsupport::runProgram;
using testsupport::TempDir;

namespace {

// Exit statuses of the gate, as its usage text documents them.
constexpr int statusUsage = 2;
// Also the answer for a node that does not exist and, for an ordinary caller, a node that is no CD
// or DVD drive.
constexpr int statusPathRefused = 3;
// Covers a uid that is no acceptable number as well as a well-formed one that an ordinary caller
// may not name, such as 0.
constexpr int statusUserIdRefused = 4;

// Makes a character device with the numbers of /dev/null. The umask can take bits from the mode
// given to mknod, so chmod sets 0666 exactly; that differs from the 0660 the gate leaves, which
// makes a change of mode visible.
void makeNullNode(const std::string& path) {
    ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
}

// A set of objects below /dev and in a temporary directory that the gate must
// never change unless asked for the device node itself.
class PrepareDeviceTest : public ::testing::Test {
protected:
    // Creates the objects first and records their rights last. A skip here also keeps the test
    // body from running, so the tests need no root check of their own.
    void SetUp() override {
        if (!runningAsRoot())
            GTEST_SKIP() << "creating device nodes needs root";
        makeNullNode(node.path());
        testsupport::writeFile(devFile.path(), "plain file\n");
        ASSERT_EQ(mkdir(devDir.path().c_str(), 0755), 0);
        ASSERT_EQ(symlink(node.path().c_str(), link.path().c_str()), 0);
        makeNullNode(tmp / "null");
        testsupport::writeFile(tmp / "file", "plain file\n");
        // Gives the temporary "null" node a second name that begins with /dev, for the row that
        // reaches a device through a linked directory.
        ASSERT_EQ(symlink(tmp.path().c_str(), dirLink.path().c_str()), 0);
        // Must come after all the creation above, since each later comparison is made against this
        // snapshot.
        for (const auto& [name, path] : places())
            before[name] = rightsOf(path);
    }

    // One table serves three uses: the snapshot, the placeholders in arguments and the comparison
    // after a run. A place added here is therefore also watched for changes, but SetUp has to
    // create it.
    std::map<std::string, std::string> places() const {
        return {{"@node", node.path()},       {"@devfile", devFile.path()},
                {"@devdir", devDir.path()},   {"@link", link.path()},
                {"@dirlink", dirLink.path()}, {"@tmpnode", tmp / "null"},
                {"@tmpfile", tmp / "file"},   {"@passwd", "/etc/passwd"}};
    }

    // Replaces the place names in the gate's arguments.
    std::vector<std::string> expand(const std::vector<std::string>& arguments) const {
        // The gate's own path leads the result, so an empty argument list still gives a runnable
        // command, which is the "no mode" case.
        std::vector<std::string> result{gatePath()};
        for (std::string argument : arguments) {
            for (const auto& [name, path] : places()) {
                size_t at = argument.find(name);
                // Only the name is replaced and the rest stays: "dev=@dirlink/null" becomes
                // "dev=", the link's path and "/null". The leading @ keeps "@link" from matching
                // inside "@dirlink".
                if (at != std::string::npos)
                    argument.replace(at, name.size(), path);
            }
            result.push_back(argument);
        }
        return result;
    }

    // Checks every place, not just the one named in the arguments, so a change that lands on
    // another object, such as the target of a link, is noticed too.
    void expectNothingChanged(const std::string& context) {
        for (const auto& [name, path] : places())
            EXPECT_TRUE(rightsOf(path) == before[name]) << context << ": " << name << " changed";
    }

    TempDir tmp;
    // These members are only names until SetUp creates the objects behind them.
    ScopedPath node{uniqueDevName("null")};
    ScopedPath devFile{uniqueDevName("file")};
    ScopedPath devDir{uniqueDevName("dir")};
    ScopedPath link{uniqueDevName("link")};
    ScopedPath dirLink{uniqueDevName("dirlink")};
    std::map<std::string, FileRights> before;
};

TEST_F(PrepareDeviceTest, GivesTheNodeToTheUserAndKeepsItsGroup) {
    auto result = runProgram(expand({"-prepareDevice", "dev=@node", "uid=4321"}));
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    FileRights after = rightsOf(node.path());
    EXPECT_EQ(after.uid, 4321u);
    // The group is compared with the snapshot rather than a fixed number, as it depends on how the
    // node was created.
    EXPECT_EQ(after.gid, before["@node"].gid);
    EXPECT_TRUE(S_ISCHR(after.mode));
    // The mask drops the file type bits and keeps the permission and set-id bits, so 0666 from
    // SetUp must have become exactly 0660.
    EXPECT_EQ(after.mode & 07777, 0660u) << "owner and group read and write, nothing for others";

    // The arguments may come in either order.
    result = runProgram(expand({"-prepareDevice", "uid=99", "dev=@node"}));
    EXPECT_EQ(result.status, 0) << result.err;
    // The node belonged to 4321 after the first run, so 99 proves that the second run acted as
    // well.
    EXPECT_EQ(rightsOf(node.path()).uid, 99u);
}

// Used by both refusal tests: the first passes the arguments through expand(), the second gives
// real paths.
struct Refusal {
    const char* what;
    std::vector<std::string> arguments;
    int status;
};

TEST_F(PrepareDeviceTest, RefusesOtherPathsAndMalformedArgumentsLeavingEverythingAlone) {
    const std::string missing = uniqueDevName("missing");
    // The last component alone, from which the dot, double slash and relative rows build other
    // spellings of the path.
    const std::string nodeName = std::filesystem::path(node.path()).filename();
    // Path rows carry a valid uid and uid rows a valid node, so the status shows which check
    // refused. 99999999999 does not fit in 32 bits; 4294967295 does, but as a uid_t it equals -1,
    // which chown takes as "leave the owner alone".
    const Refusal refusals[] = {
        {"regular file in a temporary directory",
         {"-prepareDevice", "dev=@tmpfile", "uid=4321"},
         statusPathRefused},
        {"device node outside /dev",
         {"-prepareDevice", "dev=@tmpnode", "uid=4321"},
         statusPathRefused},
        {"regular file below /dev",
         {"-prepareDevice", "dev=@devfile", "uid=4321"},
         statusPathRefused},
        {"directory below /dev", {"-prepareDevice", "dev=@devdir", "uid=4321"}, statusPathRefused},
        {"symbolic link below /dev to a device",
         {"-prepareDevice", "dev=@link", "uid=4321"},
         statusPathRefused},
        {"device behind a linked directory",
         {"-prepareDevice", "dev=@dirlink/null", "uid=4321"},
         statusPathRefused},
        {"system file", {"-prepareDevice", "dev=@passwd", "uid=4321"}, statusPathRefused},
        {"dot-dot out of /dev",
         {"-prepareDevice", "dev=/dev/../etc/passwd", "uid=4321"},
         statusPathRefused},
        {"dot component",
         {"-prepareDevice", "dev=/dev/./" + nodeName, "uid=4321"},
         statusPathRefused},
        {"double slash",
         {"-prepareDevice", "dev=/dev//" + nodeName, "uid=4321"},
         statusPathRefused},
        {"relative name", {"-prepareDevice", "dev=dev/" + nodeName, "uid=4321"}, statusPathRefused},
        {"/dev itself", {"-prepareDevice", "dev=/dev/", "uid=4321"}, statusPathRefused},
        {"missing node", {"-prepareDevice", "dev=" + missing, "uid=4321"}, statusPathRefused},
        {"uid with a letter", {"-prepareDevice", "dev=@node", "uid=12a"}, statusUserIdRefused},
        {"negative uid", {"-prepareDevice", "dev=@node", "uid=-1"}, statusUserIdRefused},
        {"empty uid", {"-prepareDevice", "dev=@node", "uid="}, statusUserIdRefused},
        {"uid too large", {"-prepareDevice", "dev=@node", "uid=99999999999"}, statusUserIdRefused},
        {"uid meaning no change",
         {"-prepareDevice", "dev=@node", "uid=4294967295"},
         statusUserIdRefused},
        {"uid with a sign", {"-prepareDevice", "dev=@node", "uid=+5"}, statusUserIdRefused},
        {"uid with a blank", {"-prepareDevice", "dev=@node", "uid= 5"}, statusUserIdRefused},
        {"missing dev=", {"-prepareDevice", "uid=4321"}, statusUsage},
        {"empty dev=", {"-prepareDevice", "dev=", "uid=4321"}, statusUsage},
        {"missing uid=", {"-prepareDevice", "dev=@node"}, statusUsage},
        {"repeated dev=", {"-prepareDevice", "dev=@node", "dev=@node", "uid=4321"}, statusUsage},
        {"repeated uid=", {"-prepareDevice", "dev=@node", "uid=4321", "uid=4321"}, statusUsage},
        {"extra argument", {"-prepareDevice", "dev=@node", "uid=4321", "now"}, statusUsage},
        {"unknown mode", {"-prepare", "dev=@node", "uid=4321"}, statusUsage},
        {"mode in other case", {"-PrepareDevice", "dev=@node", "uid=4321"}, statusUsage},
        {"mode without its dash", {"prepareDevice", "dev=@node", "uid=4321"}, statusUsage},
        {"no mode", {}, statusUsage},
        {"argument to a mode that takes none", {"-listIDEDevices", "dev=@node"}, statusUsage},
    };
    for (const Refusal& refusal : refusals) {
        auto result = runProgram(expand(refusal.arguments));
        EXPECT_EQ(result.status, refusal.status) << refusal.what << ": " << result.err;
        EXPECT_EQ(result.out, "") << refusal.what;
        // Compared after each row, so a failure names the row that caused the change.
        expectNothingChanged(refusal.what);
    }
    // This path is not among places(), so it needs its own check that no refused call created it.
    EXPECT_FALSE(testsupport::fileExists(missing));
}

// The installed gate is set-user-id root; run a set-user-id copy as an
// ordinary user, as the daemon does.
TEST_F(PrepareDeviceTest, AnOrdinaryCallerGetsOnlyCdDrivesAndOnlyForItself) {
    SetUidGate gate;
    if (!gate.unusableReason().empty())
        GTEST_SKIP() << gate.unusableReason();

    // The caller is uid 65534, so the first row asks for itself and only the kind of device is
    // left to refuse. The other two name the same unsuitable node yet expect the user id status,
    // so the uid must be judged before the kind of drive.
    const Refusal refusals[] = {
        {"a node that is no CD or DVD drive",
         {"-prepareDevice", "dev=" + node.path(), "uid=65534"},
         statusPathRefused},
        {"the node for root",
         {"-prepareDevice", "dev=" + node.path(), "uid=0"},
         statusUserIdRefused},
        {"the node for another user",
         {"-prepareDevice", "dev=" + node.path(), "uid=4321"},
         statusUserIdRefused},
    };
    for (const Refusal& refusal : refusals) {
        auto result = runProgram(gate.command(refusal.arguments));
        EXPECT_EQ(result.status, refusal.status) << refusal.what << ": " << result.err;
        expectNothingChanged(refusal.what);
    }
}

}  // namespace
