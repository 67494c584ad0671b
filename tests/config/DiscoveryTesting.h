// Shared helpers of the discovery, tool check and reload tests: scripted
// stand-ins for the outside tools, and a fixture whose configuration,
// directories, device nodes and kernel files lie in a fresh temporary tree.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigTesting.h"
#include "config/WriterDiscovery.h"
#include "support/TestSupport.h"

namespace discoverytest {

using configtest::thrownMessage;

// A shell script standing in for a tool: for each argument vector it prints
// the output and exits with the status it was given, and it notes every
// call. Arguments without an answer give no output and status 0.
class FakeTool {
public:
    FakeTool(const std::string& path) : scriptPath(path), answers(path + ".answers") {
        mkdir(answers.c_str(), 0755);
        testsupport::writeFile(scriptPath,
                               "#!/bin/sh\n"
                               "d='" +
                                   answers +
                                   "'\n"
                                   "printf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                                   "key=$(printf '%s' \"$*\" | tr -c 'A-Za-z0-9._-' '_')\n"
                                   "[ -f \"$d/$key.out\" ] && cat \"$d/$key.out\"\n"
                                   "[ -f \"$d/$key.rc\" ] && exit $(cat \"$d/$key.rc\")\n"
                                   "exit 0\n",
                               0755);
    }
    const std::string& path() const { return scriptPath; }

    void answer(const std::string& args, const std::string& output, int status = 0) {
        testsupport::writeFile(answers + "/" + key(args) + ".out", output);
        testsupport::writeFile(answers + "/" + key(args) + ".rc", std::to_string(status));
    }
    // The argument texts of every call so far, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::string all = testsupport::fileExists(answers + "/calls")
                              ? testsupport::readFile(answers + "/calls")
                              : "";
        size_t start = 0;
        for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(all.substr(start, end - start));
        return lines;
    }
    int callsOf(const std::string& args) const {
        auto all = calls();
        return static_cast<int>(std::count(all.begin(), all.end(), args));
    }

private:
    static std::string key(const std::string& args) {
        std::string result = args;
        for (char& c : result) {
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
                c = '_';
        }
        return result;
    }
    std::string scriptPath;
    std::string answers;
};

// A scan line of cdrecord for a drive at bus,target,lun.
inline std::string scanLine(const std::string& triple, int number, const std::string& vendor,
                            const std::string& model, const std::string& revision = "1.00") {
    return "\t" + triple + "\t  " + std::to_string(number) + ") '" + vendor + "' '" + model +
           "' '" + revision + "' Removable CD-ROM\n";
}

// The "-prcap" output of a drive that writes CDs, and DVDs when asked.
inline std::string capabilities(bool dvd) {
    std::string text =
        "Drive capabilities, per MMC page 2A:\n\n"
        "  Does read CD-R media\n  Does write CD-R media\n"
        "  Does read CD-RW media\n  Does write CD-RW media\n";
    text += dvd ? "  Does read DVD-ROM media\n  Does write DVD-R media\n"
                  "  Does not write DVD-RAM media\n"
                : "  Does not read DVD-ROM media\n  Does not write DVD-R media\n";
    return text;
}

// The configuration's directories, the tools' directories, /dev and the
// kernel files in one temporary tree. The Config is built with its defaults
// pointing there; `set` changes active and file values directly.
// Public members: case tables of the tests reach into the fixture.
class DiscoveryTest : public ::testing::Test {
public:
    DiscoveryTest()
        : environment(configtest::locationsIn(dir)),
          systemFiles(makeTree(dir)),
          cdrecord(dir / "tools/cdrecord"),
          rootGate(dir / "bin/DvlrootGate") {
        config = std::make_unique<Config>("");
    }

    void set(const char* name, const std::string& text) {
        ConfigItem& item = config->item(config->itemIndex(name));
        item.fileValue = item.parse(text.c_str());
        item.activeValue = item.fileValue;
    }
    int active(const std::string& name) const { return config->getActiveInt(name.c_str()); }
    int defaultOf(const std::string& name) const {
        return std::get<Integer>(config->item(config->itemIndex(name.c_str())).defaultValue).value;
    }
    std::string path(const std::string& name) const { return dir / name; }
    // A device node stand-in below the tree's /dev.
    std::string node(const std::string& name) {
        testsupport::writeFile(dir / ("dev/" + name), "");
        return dir / ("dev/" + name);
    }
    void ideMedia(char letter, const std::string& media) {
        std::string hd = dir / (std::string("proc/ide/hd") + letter);
        mkdir(hd.c_str(), 0755);
        testsupport::writeFile(hd + "/media", media + "\n");
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> result;
        for (int i = 0; i < config->writers.count; ++i)
            result.push_back(config->writers[i].key.str());
        return result;
    }
    std::vector<std::string> devArgs() const {
        std::vector<std::string> result;
        for (int i = 0; i < config->writers.count; ++i)
            result.push_back(config->writers[i].devArg.str());
        return result;
    }
    std::string discover() {
        return thrownMessage([&] { config->writers = WriterDiscovery(*config).discoverWriters(); });
    }

    testsupport::TempDir dir;
    configtest::ScopedEnvironment environment;
    WriterDiscovery::SystemFilesOverride systemFiles;
    FakeTool cdrecord;
    FakeTool rootGate;
    std::unique_ptr<Config> config;

    static WriterDiscovery::SystemFiles makeTree(const testsupport::TempDir& dir) {
        for (const char* sub : {"bin", "tools", "log", "projects", "spool", "export", "http", "dev",
                                "proc", "proc/ide"})
            mkdir((dir / sub).c_str(), 0755);
        testsupport::writeFile(dir / "proc/mounts", "/dev/root / ext4 rw 0 0\n");
        return WriterDiscovery::SystemFiles{dir / "proc/ide", dir / "proc/mounts", dir / "dev"};
    }
};

}  // namespace discoverytest
