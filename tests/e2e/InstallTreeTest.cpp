// `cmake --install` into a private DESTDIR: stripped programs with their
// debug information apart, the manual pages, the links; then scripts/uninstall
// takes every file, link and directory away again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using namespace testsupport;

namespace {

std::string buildDir() {
    std::string bin = DRAVNEL_BIN_DIR;
    return bin.substr(0, bin.rfind('/'));
}

// The section names of an ELF file as readelf lists them.
[[maybe_unused]] std::string sections(const std::string& file) {
    return runProgram({findProgram("readelf"), "-S", "-W", file}).out;
}

bool has(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Installs into `root` with the prefix /usr; the build's install_manifest.txt
// (which names the files without DESTDIR) copied at once and checked to be
// of that prefix: another test may install from the same build with another
// prefix at the same time and rewrite it.
bool installInto(const std::string& root, const std::string& manifestCopy, std::string& output) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        RunResult run =
            runProgram({findProgram("cmake"), "--install", buildDir(), "--prefix", "/usr"}, "",
                       {{"DESTDIR", root}});
        output = run.out + run.err;
        if (run.status != 0)
            return false;
        // Read until two readings agree: not in the middle of another's write.
        std::string manifest = readFile(buildDir() + "/install_manifest.txt");
        for (std::string again;
             (again = readFile(buildDir() + "/install_manifest.txt")) != manifest;)
            manifest = again;
        bool ours = !manifest.empty();
        size_t start = 0;
        while (ours && start < manifest.size()) {
            ours = manifest.compare(start, 5, "/usr/") == 0 &&
                   manifest.compare(start, 11, "/usr/local/") != 0;
            const size_t end = manifest.find('\n', start);
            start = end == std::string::npos ? manifest.size() : end + 1;
        }
        if (ours) {
            writeFile(manifestCopy, manifest);
            return true;
        }
    }
    output += "\nthe manifest kept naming another installation: " +
              readFile(buildDir() + "/install_manifest.txt").substr(0, 300);
    return false;
}

TEST(InstallTree, ProgramsAreStrippedWithDebugFilesAndUninstallLeavesNothing) {
    if (findProgram("cmake").empty() || findProgram("readelf").empty())
        GTEST_SKIP() << "cmake or readelf is missing";
    TempDir scratch;
    const std::string root = scratch / "root";
    std::string output;
    ASSERT_TRUE(installInto(root, scratch / "manifest", output)) << output;
    const std::string usr = root + "/usr";

#if DRAVNEL_SPLIT_DEBUG_INSTALL
    for (const char* program : {"sbin/Dravnel", "bin/DvlrootGate", "bin/setScheduler",
                                "bin/Dvlverify", "bin/dvl", "libexec/Dravnel/sim/drivesim"}) {
        SCOPED_TRACE(program);
        const std::string installed = sections(usr + "/" + program);
        EXPECT_TRUE(has(installed, ".gnu_debuglink")) << installed;
        EXPECT_FALSE(has(installed, ".debug_info")) << installed;
        EXPECT_FALSE(has(installed, ".symtab")) << installed;
        const std::string debug = usr + "/lib/debug/usr/" + program + ".debug";
        EXPECT_TRUE(has(sections(debug), ".debug_info")) << debug;
        struct stat st;
        ASSERT_EQ(stat((usr + "/" + program).c_str(), &st), 0);
        // Stripping keeps the installed mode.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
#endif
    for (const char* link : {"Dvlpasswd", "Dvluseradd", "Dvluserdel"}) {
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(usr + "/sbin/" + link, error), "Dravnel") << link;
    }
    for (const char* page : {"man1/dvl.1", "man1/Dvlverify.1", "man5/dravnel-config.5",
                             "man8/Dravnel.8", "man8/Dvlpasswd.8", "man8/Dvluseradd.8",
                             "man8/Dvluserdel.8", "man8/DvlrootGate.8", "man8/setScheduler.8"})
        EXPECT_TRUE(std::filesystem::is_regular_file(usr + "/share/man/" + page)) << page;
    // The generated page lists the items of the installed daemon's table.
    EXPECT_TRUE(
        has(readFile(usr + "/share/man/man5/dravnel-config.5"), ".It Cm portNo Pq integer"));

    RunResult uninstall = runProgram(
        {"/bin/bash", std::string(DRAVNEL_SOURCE_DIR) + "/scripts/uninstall", scratch / "manifest"},
        "", {{"DESTDIR", root}});
    ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    std::vector<std::string> left;
    if (std::filesystem::exists(root))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << left.front();
}

}  // namespace
