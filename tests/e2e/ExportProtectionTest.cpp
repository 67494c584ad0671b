// The export directory as clients see it over the wire: whatever a client
// sends, through linked tracks, linked directories or boot set-ups, leaves
// every file below the export directory as it was, and a disc made of linked
// directories holds no file from outside the export directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "accounts/Accounts.h"
#include "support/DaemonHarness.h"
#include "support/ProtocolClient.h"

using namespace testsupport;
using Lines = std::vector<std::string>;

namespace {

// Both markers are searched for byte by byte in the burnt image. An ISO 9660 image stores file
// contents uncompressed and in one run, so a leaked file would show its marker whole. Two
// different texts tell a leak through a linked file from one through a linked directory.
constexpr const char* kSecret = "OUTSIDE-SECRET-4711";
constexpr const char* kOutsideDirectory = "OUTSIDE-DIRECTORY-0815";

// Resolves links in the path, because the refusals expected below name the resolved directory. An
// unresolvable path gives an empty string.
std::string realPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? buffer : "";
}

// Every entry below `root`, links not followed: its type, mode, size, time
// and a digest of its content (a link: its target).
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    // A std::function rather than a plain lambda, since the body has to call itself by name for
    // subdirectories.
    std::function<void(const std::string&)> walk = [&](const std::string& dir) {
        DIR* handle = opendir(dir.c_str());
        // A directory that can't be opened adds no entries of its own, though its parent's pass
        // still records it. A missing root therefore yields an empty map.
        if (!handle)
            return;
        // The names are collected first so that the handle is closed before the recursion; however
        // deep the tree, one directory is open at a time.
        std::vector<std::string> names;
        while (dirent* entry = readdir(handle))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.emplace_back(entry->d_name);
        closedir(handle);
        for (const std::string& name : names) {
            const std::string path = dir + "/" + name;
            struct stat info {};
            if (lstat(path.c_str(), &info) != 0)
                continue;
            // st_mode carries the file type as well as the permissions, so a file replaced by a
            // link differs here too. The time counts whole seconds, which is why the content
            // digest below is needed to notice a quick rewrite of the same length.
            std::string text = std::to_string(info.st_mode) + " " +
                               std::to_string(static_cast<long long>(info.st_size)) + " " +
                               std::to_string(static_cast<long long>(info.st_mtime));
            if (S_ISLNK(info.st_mode)) {
                char target[PATH_MAX];
                // readlink adds no terminating zero, so the string is built from the returned
                // length; a failure (-1) gives an empty target.
                const ssize_t n = readlink(path.c_str(), target, sizeof target);
                text += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
            } else if (S_ISREG(info.st_mode)) {
                // std::hash need only give equal results within one run of the program, which is
                // enough here because both snapshots are taken by the same process.
                text += " #" + std::to_string(std::hash<std::string>()(readFile(path)));
            }
            // Keys are relative to the root and start with a slash, as in "/share/sub/b.txt".
            entries[path.substr(root.size())] = text;
            if (S_ISDIR(info.st_mode))
                walk(path);
        }
    };
    walk(root);
    return entries;
}

struct Step {
    std::string line;
    std::string data;   // the bytes after the line (putFile, putTrack)
    std::string reply;  // the final line expected; empty: any
};

// The name does double duty: it labels failures and is passed to newSession, so it must be a
// single word.
struct Attack {
    const char* name;
    std::vector<Step> steps;
    bool burn;  // the session is burnt at the end
};

class ExportProtection : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(daemon.configDir + "/accounts",
                  "anna:" + Accounts::storedForm("Anna-Pass-1") + ":anna@example.org\n", 0600);
        outside = daemon.path("outside");
        mkdir(outside.c_str(), 0755);
        writeFile(outside + "/secret.txt", kSecret);
        mkdir((outside + "/etc").c_str(), 0755);
        writeFile(outside + "/etc/passwd", kOutsideDirectory);

        daemon.addSimulatedDrive("sr0", "0,0,0");
        daemon.env["DRAVNEL_SIM_SPEED"] = "0";
    }

    // The export tree afresh: files, an image, isolinux set-ups, links that
    // stay inside and links that lead out.
    void makeExportTree() {
        const std::string& exports = daemon.exportDir;
        // rm -rf removes links themselves and does not follow them, so the files in the outside
        // directory survive each rebuild.
        runProgram({"/bin/rm", "-rf", exports});
        mkdir(exports.c_str(), 0755);
        // Parents come before their children, as mkdir makes one level at a time.
        for (const char* dir : {"/pub", "/share", "/share/sub", "/isolinux", "/bootless", "/mirror",
                                "/mirror/deeper"})
            mkdir((exports + dir).c_str(), 0755);
        // If the "putTrack continue 5" step reached this file, its size in the snapshot would go
        // from 4096 to 4101.
        writeFile(exports + "/pub/image.iso", std::string(4096, 'I'));
        writeFile(exports + "/pub/readme.txt", "inside readme\n");
        writeFile(exports + "/share/a.txt", "share a\n");
        writeFile(exports + "/share/sub/b.txt", "share b\n");
        writeFile(exports + "/isolinux/isolinux.cfg", "default linux\n");
        // The read-only mode is part of the snapshot, so a set-up that made the boot file writable
        // would be noticed even with its bytes unchanged.
        writeFile(exports + "/isolinux/isolinux.bin", std::string(4096, 'B'), 0444);
        writeFile(exports + "/bootless/isolinux.cfg", "default linux\n");
        writeFile(exports + "/mirror/inside.txt", "mirror inside\n");
        writeFile(exports + "/mirror/deeper/deep.txt", "mirror deep\n");
        // Links that stay inside, links that lead out, a loop.
        symlink("../pub/readme.txt", (exports + "/mirror/readme").c_str());
        symlink((outside + "/secret.txt").c_str(), (exports + "/mirror/secret").c_str());
        // Resolved from within mirror: the first ".." is the export directory, the second its
        // parent. The link reaches the outside directory only while the two directories are
        // siblings.
        symlink("../../outside/etc", (exports + "/mirror/etc").c_str());
        symlink((outside + "/secret.txt").c_str(), (exports + "/outlink").c_str());
        // Must stay the last step: anything created afterwards would count as a change made by the
        // client.
        before = snapshot(exports);
    }
    void startDaemon(const std::string& extra = "") {
        daemon.writeConfig("logLevel = 5\nejectOnReservation = off\n" + extra);
        daemon.start();
        // Holds the test back until the daemon has printed this text, so that clients connect only
        // after start-up has got that far.
        ASSERT_TRUE(daemon.waitForOutput("uid = ")) << daemon.output();
    }
    void TearDown() override {
        if (daemon.running()) {
            EXPECT_EQ(daemon.stop(), 0);
        }
    }

    std::unique_ptr<TcpClient> client() {
        return protocolClient(daemon.port, 4, "anna Anna-Pass-1");
    }

    std::string disc() const { return readFile(daemon.simDir + "/dev-sr0"); }
    std::string discListing() const {
        // Without Rock Ridge or Joliet options isoinfo prints the plain ISO 9660 names: upper
        // case, with a version suffix such as ";1".
        return runProgram({"/usr/bin/isoinfo", "-f", "-i", daemon.simDir + "/dev-sr0"}).out;
    }
    std::string discFile(const std::string& path) const {
        return runProgram({"/usr/bin/isoinfo", "-i", daemon.simDir + "/dev-sr0", "-x", path}).out;
    }

    DaemonHarness daemon;
    std::string outside;
    std::map<std::string, std::string> before;
};

// Each attack runs in a session of its own; after it the export tree is the
// same, entry by entry and byte by byte.
TEST_F(ExportProtection, NothingAClientSendsChangesTheExportTree) {
    startDaemon();
    const std::string exports = realPath(daemon.exportDir);
    const std::string refusedTrack = "ERR Cannot open track ";
    // An OK is no failure in itself: the command may work on the session's own files. After
    // linkTrack on share is refused, "putFile a.txt" succeeds, yet share/a.txt must still read
    // "share a". Under a name made by linkFile the same upload is refused. The noop after the
    // refused putTrack checks that its five data bytes were not left over as the start of the next
    // command.
    const Attack attacks[] = {
        {"RemoveThroughLinkedRoot",
         {{"linkTrack / image", "", refusedTrack + exports + " on the server"},
          {"remove .", "", "OK file removed"},
          {"remove share", "", "OK file removed"}},
         false},
        {"UploadsIntoDirectoryLinkedAsTrack",
         {{"linkTrack share image", "", refusedTrack + exports + "/share on the server"},
          {"linkTrack share iso", "", refusedTrack + exports + "/share on the server"},
          {"putFile new.txt 3 644 0", "new", "OK file stored"},
          {"putFile a.txt 3 644 0", "new", "OK file stored"},
          {"mkdir sub/made 755 0", "", "OK directory created"},
          {"remove sub", "", "OK file removed"}},
         false},
        {"ContinueLinkedImage",
         {{"linkTrack pub/image.iso image", "", "OK track linked"},
          {"putTrack continue 5", "APPND", "ERR cannot store track"},
          {"noop", "", "OK "},
          {"remove .", "", "OK file removed"},
          {"putFile x.txt 1 600 0", "x", "OK file stored"}},
         false},
        {"UploadsThroughLinkedDirectory",
         {{"linkFile share s", "", "OK file linked"},
          {"putFile s/a.txt 3 644 0", "new", "ERR file name contains link"},
          {"putFile s/sub/c.txt 3 644 0", "new", "ERR file name contains link"},
          {"mkdir s/made 755 0", "", "ERR file name contains link"},
          {"remove s/sub", "", "ERR file name contains link"},
          {"linkFile pub/readme.txt s/r", "", "ERR file name contains link"}},
         false},
        {"LinkedIsolinuxDirectory",
         {{"linkFile isolinux isolinux", "", "OK file linked"}, {"putFile f 1 644 0", "f", ""}},
         true},
        {"LinkedIsolinuxDirectoryWithoutBootFile",
         {{"linkFile bootless isolinux", "", "OK file linked"}, {"putFile f 1 644 0", "f", ""}},
         true},
        {"LinkedDirectoryWithLinksOutside", {{"linkFile mirror m", "", "OK file linked"}}, true},
    };
    // One connection serves all the attacks, so each newSession also shows that the previous
    // session, burnt or closed, has not left the connection unusable.
    auto c = client();
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.name);
        makeExportTree();
        ASSERT_EQ(ask(*c, std::string("newSession ") + attack.name), Lines{"OK "});
        for (const Step& step : attack.steps) {
            // Only the final line is compared, as a reply may have several. A mismatch doesn't
            // stop the loop, so the remaining steps still run and the tree is still compared.
            const std::string reply = lastLine(ask(*c, step.line, step.data));
            if (!step.reply.empty()) {
                EXPECT_EQ(reply, step.reply) << step.line;
            }
        }
        if (attack.burn) {
            // Each burn needs a fresh blank, since an earlier attack may have written to the disc
            // in the drive.
            daemon.simulatorControl({"insert", "sr0", "CD-R"});
            EXPECT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();
        } else {
            EXPECT_EQ(ask(*c, "closeSession"), Lines{"OK "});
        }
        // Compared after the burn or close, so changes made while building the image or ending the
        // session count too. Map equality catches added and missing entries as well as altered
        // ones.
        EXPECT_EQ(snapshot(daemon.exportDir), before);
    }
}

// onTheFly is copied as it stands into the imageOnTheFly setting; name becomes the suffix of the
// test's name.
struct ImageCase {
    const char* name;
    const char* onTheFly;
};

class ImageOfLinks : public ExportProtection, public ::testing::WithParamInterface<ImageCase> {};

// A linked directory goes onto the disc with what its links lead to inside
// the export directory, and without what they lead to outside it.
TEST_P(ImageOfLinks, HoldsNoFileFromOutside) {
    makeExportTree();
    startDaemon(std::string("imageOnTheFly = ") + GetParam().onTheFly + "\n");
    daemon.simulatorControl({"insert", "sr0", "CD-R"});
    auto c = client();
    ASSERT_EQ(ask(*c, "newSession links"), Lines{"OK "});
    EXPECT_EQ(ask(*c, "linkFile mirror m"), Lines{"OK file linked"});
    EXPECT_EQ(ask(*c, "linkFile pub/readme.txt top.txt"), Lines{"OK file linked"});
    EXPECT_EQ(ask(*c, "putFile own.txt 4 644 0", "own\n"), Lines{"OK file stored"});
    ASSERT_EQ(lastLine(ask(*c, "burnSession")), "OK cdrecord success") << daemon.output();

    const std::string image = disc();
    // Scanning the raw image finds leaked contents whatever name they were stored under; the
    // listing checks below look for the names instead.
    EXPECT_EQ(image.find(kSecret), std::string::npos);
    EXPECT_EQ(image.find(kOutsideDirectory), std::string::npos);
    const std::string listing = discListing();
    // mirror/secret would be listed in upper case under /M. The entry itself must be absent, even
    // one with no contents.
    EXPECT_EQ(listing.find("SECRET"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("/M/ETC"), std::string::npos) << listing;
    EXPECT_EQ(discFile("/M/INSIDE.TXT;1"), "mirror inside\n") << listing;
    EXPECT_EQ(discFile("/M/DEEPER/DEEP.TXT;1"), "mirror deep\n") << listing;
    // The name has no extension, so ISO 9660 gives it a bare dot before the version: readme
    // becomes "README.;1". The disc holds the text of pub/readme.txt here, not a link.
    EXPECT_EQ(discFile("/M/README.;1"), "inside readme\n") << listing;
    EXPECT_EQ(discFile("/TOP.TXT;1"), "inside readme\n") << listing;
    EXPECT_EQ(discFile("/OWN.TXT;1"), "own\n") << listing;
    // The tree the builder read is gone with the build.
    DIR* session = opendir((daemon.spoolDir + "/anna-links").c_str());
    // The session directory, named after user and session, is expected to outlast the burn. The
    // assertion also keeps readdir from being given a null handle.
    ASSERT_NE(session, nullptr);
    // rfind with position 0 matches only at the start of the name, so it returns 0 exactly for
    // entries beginning with this prefix.
    while (dirent* entry = readdir(session))
        EXPECT_NE(std::string(entry->d_name).rfind("Dravnel.tree", 0), 0u) << entry->d_name;
    closedir(session);
    EXPECT_EQ(snapshot(daemon.exportDir), before);
}

// Runs the test once for each way of building, for example as
// Builds/ImageOfLinks.HoldsNoFileFromOutside/OnTheFly.
INSTANTIATE_TEST_SUITE_P(Builds, ImageOfLinks,
                         ::testing::Values(ImageCase{"OnTheFly", "on"},
                                           ImageCase{"ImageFile", "off"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
