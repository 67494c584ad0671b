// Linked into every test program: before any test runs, the published
// configuration's directories point below a temporary directory of this
// process, so code a test drives without setting them (a connection's
// saved lines, the history files) never writes into the machine's own
// Dravnel directories. Tests that set these items themselves are unaffected.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/Config.h"

namespace {

class HermeticDirectories : public ::testing::Environment {
public:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravnel-test-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        root = pattern;
        std::shared_ptr<Config> edited(Config::current()->copy());
        for (const char* item : {"logDir", "spoolDir", "projectsDir", "exportDir"}) {
            const std::string dir = root + "/" + item;
            mkdir(dir.c_str(), 0700);
            const int index = edited->itemIndex(item);
            if (index >= 0)
                edited->item(index).activeValue = String(dir.c_str());
        }
        Config::publish(edited);
    }
    void TearDown() override {
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }

private:
    std::string root;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new HermeticDirectories);

}  // namespace
