// DvlrootGate -pam against the machine's real PAM stack with a throwaway user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "GateTestSupport.h"
#include "support/TestSupport.h"

using namespace gatetest;
using testsupport::runProgram;

namespace {

constexpr int statusNotAuthenticated = 6;
// Linux-PAM reads the service "PAM4Dravnel" from its name in lower case.
const std::string servicePath = "/etc/pam.d/pam4dravnel";

TEST(GatePam, ChecksPasswordAndAccountWithThePamService) {
    if (!runningAsRoot())
        GTEST_SKIP() << "creating a user needs root";
    for (const char* tool : {"useradd", "chpasswd", "userdel", "chage"})
        if (!haveProgram(tool))
            GTEST_SKIP() << tool << " is missing";
    const PamServiceLock serviceLock;
    // Use the installed service if there is one; otherwise a plain one without
    // the failure delay, removed again at the end.
    std::unique_ptr<ScopedPath> ownService;
    if (!testsupport::fileExists(servicePath)) {
        testsupport::writeFile(servicePath,
                               "auth required pam_unix.so nodelay\n"
                               "account required pam_unix.so\n");
        ownService = std::make_unique<ScopedPath>(servicePath);
    }
    const std::string password = "Gate-Test-4711";
    ScopedUser user("dvlgate" + std::to_string(getpid()), password);

    struct Case {
        const char* what;
        std::string name;
        std::string password;
        bool accepted;
        bool byOrdinaryCaller;  // through a set-user-id copy run as nobody, like the daemon
    } cases[] = {
        {"right password", user.name(), password, true, false},
        {"wrong password", user.name(), "Gate-Test-4712", false, false},
        {"empty password", user.name(), "", false, false},
        {"unknown user", "dvlnobody" + std::to_string(getpid()), password, false, false},
        {"right password, ordinary caller", user.name(), password, true, true},
        {"wrong password, ordinary caller", user.name(), "Gate-Test-4712", false, true},
    };
    SetUidGate setUidGate;
    for (const Case& c : cases) {
        if (c.byOrdinaryCaller && !setUidGate.unusableReason().empty())
            continue;
        auto command = c.byOrdinaryCaller ? setUidGate.command({"-pam"})
                                          : std::vector<std::string>{gatePath(), "-pam"};
        auto result = runProgram(command, c.name + "\n" + c.password + "\n");
        const std::string all = result.out + result.err;
        if (c.accepted) {
            EXPECT_EQ(result.status, 0) << c.what << ": " << all;
            EXPECT_NE(result.out.find("authenticated"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(result.status, statusNotAuthenticated) << c.what << ": " << all;
            EXPECT_EQ(all.find("authenticated"), std::string::npos) << c.what;
        }
        EXPECT_EQ(all.find(password), std::string::npos) << c.what << ": password shown";
    }

    // The right password of an expired account fails the account check.
    ASSERT_EQ(runProgram({"/usr/bin/chage", "-E", "0", user.name()}).status, 0);
    auto expired = runProgram({gatePath(), "-pam"}, user.name() + "\n" + password + "\n");
    EXPECT_EQ(expired.status, statusNotAuthenticated) << expired.out << expired.err;
    EXPECT_EQ(expired.out.find("authenticated"), std::string::npos);

    // The gate consults this service, not PAM's fallback: a service that
    // denies everyone refuses the right password.
    if (!ownService)
        return;
    ASSERT_EQ(runProgram({"/usr/bin/chage", "-E", "-1", user.name()}).status, 0);
    auto again = runProgram({gatePath(), "-pam"}, user.name() + "\n" + password + "\n");
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    testsupport::writeFile(servicePath,
                           "auth required pam_deny.so\naccount required pam_deny.so\n");
    auto denied = runProgram({gatePath(), "-pam"}, user.name() + "\n" + password + "\n");
    EXPECT_EQ(denied.status, statusNotAuthenticated) << denied.out << denied.err;
}

}  // namespace
