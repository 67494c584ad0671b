// Every text the shipped pages translate has a German text: the <i18n> keys
// of the templates and fragments under share/http, of the daemon's own
// tables and pages (the keys written in its sources) and the item
// descriptions the editor shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "foundation/Html.h"

namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The keys between <i18n> and </i18n>; in sources only those written out
// in one literal (no quote, no backslash inside).
void collectKeys(const std::string& text, std::set<std::string>& keys) {
    static const std::regex key("<i18n>([^<\"\\\\\n]+)</i18n>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key);
         it != std::sregex_iterator(); ++it)
        keys.insert((*it)[1].str());
}

// The keys of a message file: "key = text" lines; a line ending in a
// backslash continues on the next line.
std::set<std::string> messageKeys(const std::string& path) {
    std::set<std::string> keys;
    std::istringstream lines(contentOf(path));
    std::string line;
    bool continued = false;
    while (std::getline(lines, line)) {
        const bool wasContinued = continued;
        continued = !line.empty() && line.back() == '\\';
        if (wasContinued || line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        keys.insert(name);
    }
    return keys;
}

TEST(TranslationKeys, EveryKeyHasAGermanText) {
    const fs::path source = DRAVNEL_SOURCE_DIR;
    std::set<std::string> pageKeys;
    for (const auto& entry : fs::recursive_directory_iterator(source / "share/http")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("messages", 0) != 0)
            collectKeys(contentOf(entry.path()), pageKeys);
    }
    std::set<std::string> daemonKeys;
    for (const auto& entry : fs::recursive_directory_iterator(source / "src")) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h"))
            collectKeys(contentOf(entry.path()), daemonKeys);
    }
    // As the editor inserts them: escaped, between <i18n> and </i18n>.
    std::set<std::string> descriptions;
    const Config& config = *Config::current();
    for (int i = 0; i < config.itemCount(); ++i)
        if (!config.item(i).description().empty())
            descriptions.insert(Html::escape(config.item(i).description()));

    // The collection itself works: a few keys each place is known to use.
    for (const char* known : {"Status", "Writers", "Administrator password", "Spool"})
        EXPECT_TRUE(pageKeys.count(known)) << known;
    for (const char* known : {"free", "writing", "per project", "Recent jobs", "Translator(s)"})
        EXPECT_TRUE(daemonKeys.count(known) || pageKeys.count(known)) << known;
    EXPECT_GT(descriptions.size(), 50u);

    const std::set<std::string> german = messageKeys(source / "share/http/messages_de");
    for (const auto* keys : {&pageKeys, &daemonKeys, &descriptions})
        for (const std::string& key : *keys)
            EXPECT_TRUE(german.count(key)) << "no German text for: " << key;
}

}  // namespace
