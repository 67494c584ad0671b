// Shared helpers of the configuration tests: a fixture whose configuration
// directory and data directories lie in a fresh temporary directory, and a
// way to capture the message of a thrown Exception.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/Config.h"
#include "foundation/Exception.h"
#include "support/ExceptionCapture.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

namespace configtest {

using testsupport::ScopedEnvironment;

using testsupport::thrownMessage;

// The environment that puts every location of the configuration (and its
// default directories) inside `dir`.
inline std::map<std::string, std::optional<std::string>> locationsIn(
    const testsupport::TempDir& dir) {
    return {{"CONFIGDIR", dir.path()},     {"DravnelConfig", std::nullopt},
            {"BINDIR", dir / "bin"},       {"TOOLSDIR", dir / "tools"},
            {"EXPORTDIR", dir / "export"}, {"HTTPDIR", dir / "http"},
            {"LOGDIR", dir / "log"},       {"PROJECTSDIR", dir / "projects"},
            {"SPOOLDIR", dir / "spool"}};
}

// Every location of the configuration inside one temporary directory.
class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() : environment(locationsIn(dir)) {}

    // Items at their defaults, no file read.
    std::unique_ptr<Config> fresh(const std::string& file = "") {
        return std::make_unique<Config>(file);
    }
    // A fresh configuration that has read its files.
    std::unique_ptr<Config> loaded(const std::string& file = "") {
        auto config = fresh(file);
        config->loadFiles();
        return config;
    }
    std::string path(const std::string& name) const { return dir / name; }
    void write(const std::string& name, const std::string& content, int mode = 0644) {
        testsupport::writeFile(path(name), content, mode);
    }
    std::string read(const std::string& name) const { return testsupport::readFile(path(name)); }

    testsupport::TempDir dir;
    ScopedEnvironment environment;
};

inline std::string activeText(const Config& config, const char* name) {
    return ConfigItem::fileText(config.item(config.itemIndex(name)).activeValue);
}
inline std::string fileText(const Config& config, const char* name) {
    return ConfigItem::fileText(config.item(config.itemIndex(name)).fileValue);
}
inline std::string defaultText(const Config& config, const char* name) {
    return ConfigItem::fileText(config.item(config.itemIndex(name)).defaultValue);
}

}  // namespace configtest
