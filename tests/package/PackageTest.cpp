// The Debian package as dpkg would handle it, below a throwaway root: built
// by scripts/package, unpacked with dpkg-deb, its maintainer scripts run with
// DRAVNEL_ROOT, the unpacked daemon started in simulation mode for a reload
// and a burn, then removed and purged.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DaemonHarness.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// The parent of the directory that holds the binaries: "/b/bin" gives "/b". It is cut at the last
// slash, so a path ending in a slash would lose only that slash.
std::string buildDir() {
    std::string bin = DRAVNEL_BIN_DIR;
    return bin.substr(0, bin.rfind('/'));
}

// Splits at line feeds and drops empty lines; a last line without a line feed counts too. "a\n\nb"
// gives "a" and "b", so back() is the last line with text in it.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last piece has no line feed, so it runs to the end of the text, and the step past it
        // then ends the loop.
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            found.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return found;
}

// Why the package cannot be tried here; empty when it can.
std::string unavailable(const std::string& dir) {
#ifdef DRAVNEL_SANITIZER_BUILD
    // Returned ahead of the other checks, so a sanitizer build skips before it looks at accounts,
    // tools or the file system.
    return "a package is made from a release build, not a sanitizer build";
#endif
    // The test needs root itself too: it gives the changed configuration to the daemon's user with
    // chown.
    if (geteuid() != 0)
        return "the maintainer scripts set owners and set-user-id bits and need root";
    if (!getpwnam("nobody") || !getgrnam("nogroup"))
        return "no nobody:nogroup account to run the daemon as";
    for (const char* tool : {"dpkg-deb", "cmake", "objdump", "wodim", "genisoimage", "openssl"})
        if (findProgram(tool).empty())
            return std::string(tool) + " is missing (scripts/install-deps installs it)";
    struct statvfs st;
    // On a nosuid mount the bits can be set but do nothing when the program runs. A statvfs that
    // fails gives the same reason.
    if (statvfs(dir.c_str(), &st) != 0 || (st.f_flag & ST_NOSUID))
        return dir + " ignores set-user-id bits";
    return "";
}

// Every entry below `dir`, as paths relative to it.
std::vector<std::string> entriesBelow(const std::string& dir) {
    std::vector<std::string> found;
    // A missing directory gives an empty list; the iterator would throw on it.
    if (fs::exists(dir))
        for (const auto& entry : fs::recursive_directory_iterator(dir))
            found.push_back(fs::relative(entry.path(), dir).string());
    // The iterator promises no order, so sorting keeps a failure message the same from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

// Holds what the stages of the test share. The package's files go below root and its maintainer
// scripts into control, both inside the harness's own directory; maintainerScript and removeFiles
// work only once the test has filled these and contents.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = unavailable(daemon.root.path());
        // A skip in SetUp also keeps the test body from running. The two lookups below may use
        // their results unchecked only because unavailable() has already found both accounts.
        if (!reason.empty())
            GTEST_SKIP() << reason;
        userId = getpwnam("nobody")->pw_uid;
        groupId = getgrnam("nogroup")->gr_gid;
        // The daemon's user walks the tree down from here.
        ASSERT_EQ(chmod(daemon.root.path().c_str(), 0755), 0);
    }

    // A maintainer script of the package with `argument`, below the root.
    RunResult maintainerScript(const std::string& script, const std::string& argument) {
        // The script is run through sh from the control directory, so the package's control files
        // must be unpacked first. The variables turn it to the throwaway root and to
        // nobody:nogroup, the ids the checks compare with.
        return runProgram(
            {"/bin/sh", control + "/" + script, argument}, "",
            {{"DRAVNEL_ROOT", root}, {"DRAVNEL_USER", "nobody"}, {"DRAVNEL_GROUP", "nogroup"}});
    }

    // What dpkg does to the package's files on remove (conffiles stay) or
    // on purge (they go too), and to its directories once they are empty.
    void removeFiles(bool conffilesToo) {
        const std::string conffiles = readFile(control + "/conffiles");
        std::vector<std::string> dirs;
        for (const std::string& line : lines(contents)) {
            // A listing line ends in a path such as "./etc/Dravnel/config". Skipping only the dot
            // leaves "/etc/Dravnel/config", which can be appended to root and has the form used in
            // conffiles.
            std::string path = line.substr(line.find("./") + 1);
            // The listing marks directories with a trailing slash. They wait until the files are
            // gone, because only empty ones may be removed.
            if (path.back() == '/') {
                dirs.push_back(path);
                continue;
            }
            // A symbolic link is listed as "path -> target". Only the link's own name is kept, and
            // fs::remove then removes the link, not its target.
            const size_t arrow = path.find(" -> ");
            if (arrow != std::string::npos)
                path.resize(arrow);
            // The line feed makes the match end where the path ends; without it
            // "/etc/Dravnel/conf" would match the line of "/etc/Dravnel/config".
            if (!conffilesToo && conffiles.find(path + "\n") != std::string::npos)
                continue;
            // fs::remove just returns false for a path that is already gone, so the test can call
            // this method several times with the same listing.
            fs::remove(root + path);
        }
        // Descending order puts "/etc/Dravnel/" before "/etc/", so a directory is emptied of its
        // subdirectories before its own turn comes.
        std::sort(dirs.rbegin(), dirs.rend());
        // Directories that still hold data stay, as does the root itself. is_directory comes first
        // because is_empty throws on a missing path.
        for (const std::string& dir : dirs)
            if (dir != "/" && fs::is_directory(root + dir) && fs::is_empty(root + dir))
                fs::remove(root + dir);
    }

    // Must stay ahead of root and control, whose initializers use its directory; members are
    // initialized in the order they are declared.
    DaemonHarness daemon;
    std::string root = daemon.root / "pkgroot";
    std::string control = daemon.root / "control";
    // The listing from dpkg-deb -c, which removeFiles walks through. While it is empty,
    // removeFiles removes nothing.
    std::string contents;
    uid_t userId = 0;
    gid_t groupId = 0;
};

// The stages build on one another, so they share one test. ASSERT stops it where later stages
// would have nothing to work on; EXPECT reports and goes on.
TEST_F(PackageTest, InstallsRunsAndPurgesBelowAThrowawayRoot) {
    RunResult built = runProgram({"/bin/bash", std::string(DRAVNEL_SOURCE_DIR) + "/scripts/package",
                                  "--build-dir", buildDir(), "--output", daemon.root / "out"});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const std::vector<std::string> printed = lines(built.out);
    ASSERT_FALSE(printed.empty());
    // The path of the package is taken from the last non-empty line that the script prints, so the
    // script must print nothing after it.
    const std::string deb = printed.back();
    // rfind with position 0 looks only at the start of the name. The version is part of the
    // prefix, so it has to change here along with the package's.
    EXPECT_EQ(fs::path(deb).filename().string().rfind("dravnel_2.6.92_", 0), 0u) << deb;

    // Neither -x nor -e runs a maintainer script or registers the package, so the test calls the
    // scripts itself, in dpkg's order.
    ASSERT_EQ(runProgram({findProgram("dpkg-deb"), "-x", deb, root}).status, 0);
    ASSERT_EQ(runProgram({findProgram("dpkg-deb"), "-e", deb, control}).status, 0);
    contents = runProgram({findProgram("dpkg-deb"), "-c", deb}).out;
    const std::string fields = runProgram({findProgram("dpkg-deb"), "-f", deb, "Depends"}).out;
    std::vector<std::string> depends;
    // Takes the bare name of each dependency: "libpam0g (>= 1), sox" gives "libpam0g" and "sox".
    // The name ends at a blank, comma or line feed, and the search then jumps behind the next ",
    // ". Of alternatives written "a | b" only the first is taken.
    for (size_t at = 0; at < fields.size();) {
        const size_t end = fields.find_first_of(" ,\n", at);
        depends.push_back(fields.substr(at, end - at));
        at = fields.find(", ", at);
        at = at == std::string::npos ? fields.size() : at + 2;
    }
    // Whole names are compared, so a longer package name that contains "sox" does not pass for it.
    for (const char* dependency : {"wodim", "genisoimage", "growisofs", "dvd+rw-tools", "cdrdao",
                                   "sox", "mpg123", "vorbis-tools", "libpam0g", "libisofs6"})
        EXPECT_NE(std::find(depends.begin(), depends.end(), dependency), depends.end())
            << dependency << " in " << fields;
    const std::string conffiles = readFile(control + "/conffiles");
    EXPECT_NE(conffiles.find("/etc/Dravnel/config\n"), std::string::npos) << conffiles;
    EXPECT_NE(conffiles.find("/etc/logrotate.d/dravnel\n"), std::string::npos) << conffiles;

    // What every Debian system has before the package comes.
    const std::vector<std::string> system = {"etc", "etc/pam.d", "var", "var/log", "var/spool"};
    for (const std::string& dir : system)
        fs::create_directories(root + "/" + dir);
    RunResult configured = maintainerScript("postinst", "configure");
    ASSERT_EQ(configured.status, 0) << configured.out << configured.err;

    // The rights the reload checks, as the maintainer scripts leave them.
    struct Expected {
        const char* path;
        // False in either flag means root's, that is id 0.
        bool daemonsUser;
        bool daemonsGroup;
        mode_t mode;
    } expected[] = {
        {"/etc/Dravnel", false, true, 0750},
        {"/etc/Dravnel/config", true, true, 0640},
        {"/etc/Dravnel/accounts", true, true, 0600},
        {"/etc/Dravnel/Dravnel.pem", false, true, 0640},
        {"/var/log/Dravnel", true, true, 0750},
        {"/var/spool/Dravnel", true, true, 0700},
        {"/var/Dravnel", false, false, 0755},
        {"/var/Dravnel/projects", true, true, 0750},
        {"/var/Dravnel/export", true, true, 0750},
        {"/var/Dravnel/http", false, false, 0755},
        {"/var/Dravnel/http/index.html", false, false, 0644},
        {"/var/Dravnel/bin", false, true, 0750},
        {"/var/Dravnel/bin/cdrecord", false, true, 04750},
        {"/var/Dravnel/bin/mkisofs", false, true, 04750},
        {"/usr/bin/DvlrootGate", false, true, 04750},
        {"/usr/bin/setScheduler", false, true, 04750},
        {"/usr/bin/Dvlverify", false, true, 04750},
        {"/etc/pam.d/pam4dravnel", false, false, 0644},
        {"/etc/logrotate.d/dravnel", false, false, 0644},
        {"/lib/systemd/system/dravnel.service", false, false, 0644},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link cannot pass by the rights of its
        // target.
        ASSERT_EQ(lstat((root + e.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, e.daemonsUser ? userId : 0u);
        EXPECT_EQ(st.st_gid, e.daemonsGroup ? groupId : 0u);
        // The mask drops the file type but keeps the set-user-id bit: 0104750 becomes 04750.
        EXPECT_EQ(st.st_mode & 07777, e.mode);
    }
    EXPECT_NE(readFile(root + "/lib/systemd/system/dravnel.service")
                  .find("ExecStart=/usr/sbin/Dravnel --fg"),
              std::string::npos);

    // The unpacked daemon in simulation mode, with the package's simulator.
    const std::string sim = root + "/usr/libexec/Dravnel/sim/";
    daemon.addSimulatedDrive("sr0", "0,0,0");
    daemon.env["DRAVNEL_SIM_SPEED"] = "0.02";
    // The daemon's user runs the simulator, which keeps its discs here.
    ASSERT_EQ(runProgram({findProgram("chmod"), "-R", "a+rwX", daemon.simDir}).status, 0);
    std::string config = readFile(root + "/etc/Dravnel/config");
    // The first setting is appended right behind the packaged text, so the packaged configuration
    // has to end with a line feed.
    config += "portNo = " + std::to_string(daemon.port) + "\nsimulation = on\ndevices = ";
    for (const std::string& device : daemon.simulatedDevices)
        config += device + " ";
    config += "\nejectOnReservation = off\n";
    for (const char* item :
         {"cdrecordSimulationPath cdrecord-dummy", "mkisofsInternalPath mkisofs",
          "readcdInternalPath readcd", "cdrdaoSimulationPath cdrdao-dummy",
          "growisofsSimulationPath growisofs-dummy",
          "dvd+rw-formatSimulationPath dvd+rw-format-dummy",
          "dvd+rw-mediainfoPath dvd+rw-mediainfo", "verifySimulationPath Dvlverify-dummy"}) {
        const std::string text = item;
        // Splits each pair at its blank: "mkisofsInternalPath mkisofs" becomes the line
        // "mkisofsInternalPath = " followed by the simulator directory and "mkisofs".
        const size_t blank = text.find(' ');
        config += text.substr(0, blank) + " = " + sim + text.substr(blank + 1) + "\n";
    }
    writeFile(root + "/etc/Dravnel/config", config, 0640);
    // Together with mode 0640 this restores the owner and rights that the table above expects of
    // the file.
    ASSERT_EQ(chown((root + "/etc/Dravnel/config").c_str(), userId, groupId), 0);
    // The purge has to take this file as well: the check at the end accepts nothing but the
    // directories in system.
    writeFile(root + "/etc/Dravnel/config-root", "user = nobody\ngroup = nogroup\n", 0644);

    daemon.program = root + "/usr/sbin/Dravnel";
    daemon.env["CONFIGDIR"] = root + "/etc/Dravnel";
    daemon.env["DravnelConfig"] = "";
    daemon.env["LOGDIR"] = root + "/var/log/Dravnel";
    daemon.env["SPOOLDIR"] = root + "/var/spool/Dravnel";
    daemon.env["PROJECTSDIR"] = root + "/var/Dravnel/projects";
    daemon.env["EXPORTDIR"] = root + "/var/Dravnel/export";
    daemon.env["HTTPDIR"] = root + "/var/Dravnel/http";
    daemon.env["TOOLSDIR"] = root + "/var/Dravnel/bin";
    daemon.env["BINDIR"] = root + "/usr/bin";
    daemon.env["pidFile"] = daemon.root / "Dravnel.pid";
    daemon.start();
    ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    daemon.simulatorControl({"insert", "sr0", "CD-R"});

    {
        TcpClient client(daemon.port);
        client.sendLine("DVLP");
        std::vector<std::string> greeting = client.readReply();
        ASSERT_FALSE(greeting.empty()) << daemon.output();
        ASSERT_EQ(greeting.back().rfind("OK ", 0), 0u) << greeting.back() << daemon.output();
        client.sendLine("newSession");
        client.readReply();
        const std::string data(300000, 'p');
        // The command line and the data go out in one piece. The announced size comes from the
        // data itself, so the two cannot drift apart.
        client.send("putFile packaged.bin " + std::to_string(data.size()) + " 644 0\n" + data);
        client.readReply();
        client.sendLine("burnSession");
        std::vector<std::string> burned = client.readReply(120000);
        ASSERT_FALSE(burned.empty()) << daemon.output();
        EXPECT_EQ(burned.back(), "OK cdrecord success") << daemon.output();
    }
    {
        TcpClient client(daemon.port);
        client.send("GET /metrics HTTP/1.0\r\n\r\n");
        std::string page;
        for (std::string line; client.readLine(line, 10000);)
            page += line + "\n";
        // The line feeds on both sides make this a whole line, so neither a longer metric name nor
        // a value such as 01 matches.
        EXPECT_NE(page.find("\ndravnel_configuration_error 0\n"), std::string::npos) << page;
    }
    // The daemon ends before its files are removed, and the output checked next covers its
    // shutdown too.
    EXPECT_EQ(daemon.stop(), 0);
    // The log says nothing about a configuration error.
    EXPECT_EQ(daemon.output().find("reload(): "), std::string::npos) << daemon.output();

    // Remove: the daemon's data and the configuration stay, the set-user-id
    // copies of the recording tools go.
    writeFile(root + "/var/Dravnel/projects/kept", "a project\n");
    // dpkg's order: prerm while the files are still there, postrm once they are gone.
    ASSERT_EQ(maintainerScript("prerm", "remove").status, 0);
    removeFiles(false);
    RunResult removed = maintainerScript("postrm", "remove");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    for (const char* kept : {"/var/spool/Dravnel", "/var/Dravnel/projects/kept",
                             "/var/Dravnel/export", "/var/log/Dravnel", "/etc/Dravnel/accounts",
                             "/etc/Dravnel/config", "/etc/logrotate.d/dravnel"})
        EXPECT_TRUE(fs::exists(root + kept)) << kept;
    EXPECT_FALSE(fs::exists(root + "/var/Dravnel/bin/cdrecord"));
    EXPECT_FALSE(fs::exists(root + "/usr/sbin/Dravnel"));

    // Purge: nothing of the package or the daemon is left.
    removeFiles(true);
    RunResult purged = maintainerScript("postrm", "purge");
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    // A second pass, because directories that held the daemon's data could not go before the purge
    // script had emptied them.
    removeFiles(true);
    std::string left;
    for (const std::string& entry : entriesBelow(root))
        if (std::find(system.begin(), system.end(), entry) == system.end())
            left += entry + "\n";
    EXPECT_EQ(left, "");
}

}  // namespace
